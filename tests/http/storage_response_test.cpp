/*
 * Checks the JSON text that ResponseGetFileMeta builds from a file's metadata. The first test
 * compares it with a literal, which pins the member order and the date format; the second compares
 * it with what nlohmann::json dumps for the same values. Both start from Meta, which fixes bucket
 * and creation time, and then set the fields they vary.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/api/http/storage/response.hpp"

namespace file_storage::api::http::storage {
namespace {

using namespace std::chrono;

repository::FileMetadata Meta(std::string name, std::string original_name) {
  repository::FileMetadata meta;
  meta.BucketName = "6cde5ca1-826e-495e-8719-c6e91c7cdb9c";
  meta.Name = std::move(name);
  meta.RelativePath = meta.BucketName + "/" + meta.Name;
  meta.OriginalName = std::move(original_name);
  // The sum gives 10:27:00.709352, so the expected text ends in T10:27:00.709352Z and a cut to
  // milliseconds would show.
  meta.CreateDate = repository::Timestamp(sys_days(2026y / 12 / 16) + 10h + 27min + 709352us);
  return meta;
}

TEST(ResponseGetFileMeta, WritesTheMembersInTheirOrder) {
  auto meta = Meta("a.bin", "small.bin");
  meta.Temporary = true;
  meta.TimeToLiveNs = 3600000000000;
  EXPECT_EQ(ResponseGetFileMeta(meta),
            R"({"relative_path":"6cde5ca1-826e-495e-8719-c6e91c7cdb9c/a.bin","name":"a.bin",)"
            R"("original_name":"small.bin","bucket_name":"6cde5ca1-826e-495e-8719-c6e91c7cdb9c",)"
            R"("is_directory":false,"create_date":"2026-12-16T10:27:00.709352Z",)"
            R"("is_temporary":true,"time_to_live_nanoseconds":3600000000000})");
}

// Whatever the names hold, the answer is what the JSON library writes for them: escapes,
// non-ASCII text as it is, and invalid UTF-8 replaced.
TEST(ResponseGetFileMeta, AnyTextIsWrittenAsTheJsonLibraryWritesIt) {
  struct Case {
    std::string name;
    std::string original_name;
    bool directory;
    std::int64_t ttl;
  };
  // The lifetimes include 0, -1 and both ends of the 64-bit range, so sign and full width must
  // survive.
  const std::vector<Case> cases = {
      {"plain.txt", "report 2026 (final).pdf", false, 0},
      {"dir", "", true, -1},
      {"q.txt", "say \"hi\"", false, 1},
      {"b.txt", R"(C:\temp\x)", false, INT64_MAX},
      {"c.txt", "line\nbreak\ttab\x01\x1f", false, 0},
      {"d.txt", "del\x7f", false, 0},
      {"e.txt", "отчёт.pdf", false, 0},
      {"f.txt", "bad\xff\xfeutf8\xc3", false, INT64_MIN},
  };
  for (const auto& c : cases) {
    auto meta = Meta(c.name, c.original_name);
    meta.IsDirectory = c.directory;
    meta.TimeToLiveNs = c.ttl;
    // ordered_json keeps the insertion order; plain json would sort the keys and put bucket_name
    // first.
    const nlohmann::ordered_json j = {{"relative_path", meta.RelativePath},
                                      {"name", meta.Name},
                                      {"original_name", meta.OriginalName},
                                      {"bucket_name", meta.BucketName},
                                      {"is_directory", c.directory},
                                      {"create_date", "2026-12-16T10:27:00.709352Z"},
                                      {"is_temporary", false},
                                      {"time_to_live_nanoseconds", c.ttl}};
    // Indent -1 gives the compact form, false keeps non-ASCII text unescaped, and replace writes
    // U+FFFD where the default handler would throw on invalid UTF-8.
    EXPECT_EQ(ResponseGetFileMeta(meta),
              j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << c.original_name;
  }
}

}  // namespace
}  // namespace file_storage::api::http::storage
