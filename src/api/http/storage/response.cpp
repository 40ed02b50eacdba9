#include "src/api/http/storage/response.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>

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

namespace {

// Text that JSON carries byte for byte: printable ASCII without a quote or a backslash.
bool Plain(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\')
      return false;
  }
  return true;
}

}  // namespace

std::string ResponseGetFileMeta(const repository::FileMetadata& meta) {
  const std::string create_date = FormatRFC3339Nano(meta.CreateDate);
  // Every metadata lookup answers with this document, and its texts are generated names nearly
  // always: written straight out then, without a JSON tree (dozens of allocations per answer).
  // Texts that need escaping or checking go through the JSON library.
  if (Plain(meta.RelativePath) && Plain(meta.Name) && Plain(meta.OriginalName) &&
      Plain(meta.BucketName) && Plain(create_date)) {
    std::string out;
    out.reserve(192 + meta.RelativePath.size() + meta.Name.size() + meta.OriginalName.size() +
                meta.BucketName.size());
    out += R"({"relative_path":")";
    out += meta.RelativePath;
    out += R"(","name":")";
    out += meta.Name;
    out += R"(","original_name":")";
    out += meta.OriginalName;
    out += R"(","bucket_name":")";
    out += meta.BucketName;
    out += R"(","is_directory":)";
    out += meta.IsDirectory ? "true" : "false";
    out += R"(,"create_date":")";
    out += create_date;
    out += R"(","is_temporary":)";
    out += meta.Temporary ? "true" : "false";
    out += R"(,"time_to_live_nanoseconds":)";
    out += std::to_string(meta.TimeToLiveNs);
    out += '}';
    return out;
  }
  nlohmann::ordered_json j;
  j["relative_path"] = meta.RelativePath;
  j["name"] = meta.Name;
  j["original_name"] = meta.OriginalName;
  j["bucket_name"] = meta.BucketName;
  j["is_directory"] = meta.IsDirectory;
  j["create_date"] = create_date;
  j["is_temporary"] = meta.Temporary;
  j["time_to_live_nanoseconds"] = meta.TimeToLiveNs;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace file_storage::api::http::storage
