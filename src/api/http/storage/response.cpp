#include "src/api/http/storage/response.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace file_storage::api::http::storage {

std::string FormatRFC3339Nano(repository::Timestamp t) {
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss<std::chrono::microseconds> hms{t - days};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  std::string out = buf;
  auto micros = hms.subseconds().count();
  if (micros != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06ld", static_cast<long>(micros));
    std::string f = frac;
    while (f.back() == '0')
      f.pop_back();
    out += f;
  }
  return out + "Z";
}

std::string ResponseGetFileMeta(const repository::FileMetadata& meta) {
  nlohmann::ordered_json j;
  j["relative_path"] = meta.RelativePath;
  j["name"] = meta.Name;
  j["original_name"] = meta.OriginalName;
  j["bucket_name"] = meta.BucketName;
  j["is_directory"] = meta.IsDirectory;
  j["create_date"] = FormatRFC3339Nano(meta.CreateDate);
  j["is_temporary"] = meta.Temporary;
  j["time_to_live_nanoseconds"] = meta.TimeToLiveNs;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace file_storage::api::http::storage
