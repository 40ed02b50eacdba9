// The signer against the published Signature Version 4 examples (tests/s3/sigv4): each case's
// request is signed and its canonical request, string to sign, signature and Authorization
// header must come out byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "src/s3/sigv4.hpp"
#include "src/s3/uri.hpp"

namespace file_storage::s3 {
namespace {

// Runs the signer over a directory of example cases, with one test per folder. Cases() supplies
// the folder names as test parameters; each test parses the folder's request.txt, takes
// credentials, scope and time from context.json, signs, and compares four results with the header
// files beside them. The directory's path comes from the build through a macro.
const std::filesystem::path kVectors = FS_S3_SIGV4_VECTORS;

std::string ReadFile(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as stored, which the exact comparisons need. A file that cannot be
  // opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> Cases() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(kVectors)) {
    if (entry.is_directory())
      names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified; sorting keeps the test order stable.
  std::sort(names.begin(), names.end());
  return names;
}

// request.txt: "METHOD TARGET HTTP/1.1", header lines (a line starting with white space
// continues the previous value), an empty line, the body.
struct ParsedRequest {
  SigningRequest request;
  std::string body;
};

ParsedRequest ParseRequest(const std::string& text) {
  ParsedRequest out;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  // The target may hold spaces ("GET /example space/ HTTP/1.1").
  const auto method_end = line.find(' ');
  out.request.method = line.substr(0, method_end);
  // Searching from the end keeps spaces inside the target. In "GET /example space/ HTTP/1.1" the
  // method ends at 3 and " HTTP/" starts at 19, so the 15 characters from index 4 are taken.
  const std::string target = line.substr(method_end + 1, line.rfind(" HTTP/") - method_end - 1);
  const auto question = target.find('?');
  // Decoding first brings raw and encoded targets to one form, so an existing %20 is not encoded
  // twice. Without a question mark the whole target is the path.
  out.request.encoded_path = UriEncode(UriDecode(target.substr(0, question)), true);
  if (question != std::string::npos) {
    std::istringstream query(target.substr(question + 1));
    std::string pair;
    while (std::getline(query, pair, '&')) {
      const auto eq = pair.find('=');
      // Splits at the first "=", so "a=b=c" gives the name "a" and the value "b=c". Pairs keep
      // their order and duplicates stay.
      out.request.query.emplace_back(UriDecode(pair.substr(0, eq)),
                                     eq == std::string::npos ? "" : UriDecode(pair.substr(eq + 1)));
    }
  }
  while (std::getline(in, line) && !line.empty()) {
    // The check for an earlier header keeps back() from being called on an empty list.
    if ((line[0] == ' ' || line[0] == '\t') && !out.request.headers.empty()) {
      out.request.headers.back().second += " " + line;
      continue;
    }
    const auto colon = line.find(':');
    out.request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  // The loop has consumed the empty line, so the remainder is the body with its line breaks
  // intact.
  std::stringstream rest;
  rest << in.rdbuf();
  out.body = rest.str();
  return out;
}

std::chrono::system_clock::time_point ParseTimestamp(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
  // timegm reads the fields as UTC; mktime would shift the signing time by the machine's zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string AuthorizationLine(const std::string& signed_request) {
  std::istringstream in(signed_request);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Authorization:"))
      return line.substr(std::string_view("Authorization:").size());
  }
  return "";
}

class SigV4VectorTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SigV4VectorTest, ReproducesHeaderSignature) {
  const std::filesystem::path dir = kVectors / GetParam();
  const auto context = nlohmann::json::parse(ReadFile(dir / "context.json"));
  ParsedRequest parsed = ParseRequest(ReadFile(dir / "request.txt"));

  Credentials credentials{context["credentials"]["access_key_id"],
                          context["credentials"]["secret_access_key"], ""};
  // The token is used only if the case has one and does not ask to omit it; a missing flag counts
  // as false.
  if (context["credentials"].contains("token") && !context.value("omit_session_token", false))
    credentials.session_token = context["credentials"]["token"];
  // The hash is set for an empty body too. The header carrying it is added only on request, and
  // before signing, so that the signature covers it.
  parsed.request.payload_hash = Sha256Hex(parsed.body);
  if (context["sign_body"].get<bool>())
    parsed.request.headers.emplace_back("X-Amz-Content-Sha256", parsed.request.payload_hash);

  const Signature signature =
      Sign(parsed.request, credentials, {context["region"], context["service"]},
           ParseTimestamp(context["timestamp"]));

  // Compared in the order they are derived, so the first mismatch shows the step that went wrong.
  EXPECT_EQ(signature.canonical_request, ReadFile(dir / "header-canonical-request.txt"));
  EXPECT_EQ(signature.string_to_sign, ReadFile(dir / "header-string-to-sign.txt"));
  EXPECT_EQ(signature.signature, ReadFile(dir / "header-signature.txt"));
  EXPECT_EQ(signature.authorization,
            AuthorizationLine(ReadFile(dir / "header-signed-request.txt")));
}

INSTANTIATE_TEST_SUITE_P(Published, SigV4VectorTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) {
                           // Hyphens are not allowed in test names, so "a-b" becomes "a_b"; two
                           // folders differing only in that would clash.
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The examples must all be there: a lost folder would quietly shrink the table.
TEST(SigV4VectorSet, HoldsEveryCaseS3SignsAlike) {
  EXPECT_EQ(Cases().size(), 32u);
}

}  // namespace
}  // namespace file_storage::s3
