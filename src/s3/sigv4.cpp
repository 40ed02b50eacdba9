/*
 * Computes the Authorization value for a request with OpenSSL's digests. Sign writes the request
 * in canonical form, hashes that into the string to sign, and signs it with a key derived from the
 * secret, date, region and service. The helpers above it produce the exact bytes this needs, since
 * a single differing character gives another signature. No state is kept between calls; Sign's
 * only side effect is the headers it appends to the request.
 */
#include "src/s3/sigv4.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <map>

namespace file_storage::s3 {
namespace {

using Digest = std::array<unsigned char, 32>;

// Writes the high four bits first, so 0xa7 becomes "a7". The digits must be lower case, as the
// signature is compared as text.
std::string Hex(const unsigned char* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0x0f]);
  }
  return out;
}

// Returns the 32 raw bytes, not hex, because the result also serves as the key of the next HMAC.
// Lengths are passed explicitly, so zero bytes inside a key do not cut it short.
Digest Hmac(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &size);
  return out;
}

// Borrows the digest's bytes: the digest must outlive the view.
std::string_view AsView(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Trims the value and collapses each run of white space (folded lines included) into one space.
std::string CanonicalValue(std::string_view value) {
  std::string out;
  bool space = false;
  for (const char c : value) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      // White space is only remembered here and written before the next visible character, so none
      // appears at either end: "  a \t b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space)
      out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point t, const char* format) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // UTC, as the literal Z in the signing time format promises.
  gmtime_r(&seconds, &tm);
  char buffer[32];
  // strftime returns 0 when the text does not fit in the buffer, which gives an empty string.
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, EVP_sha256(), nullptr);
  return Hex(out, size);
}

std::string Md5Base64(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  unsigned char encoded[64];
  // The 16-byte digest encodes to 24 characters plus a terminating zero, well within the buffer; n
  // does not count the zero.
  const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

// Call it once per request, after the method, path, query, headers (Host among them) and payload
// hash are final: a second call would append another X-Amz-Date, and a header added later is not
// signed.
Signature Sign(SigningRequest& request, const Credentials& credentials, const SigningScope& scope,
               std::chrono::system_clock::time_point now) {
  // The time is formatted once, and the date is cut from it, so the header, the credential scope
  // and the key agree even around midnight.
  const std::string amz_date = FormatTime(now, "%Y%m%dT%H%M%SZ");
  const std::string short_date = amz_date.substr(0, 8);
  request.headers.emplace_back("X-Amz-Date", amz_date);
  if (!credentials.session_token.empty())
    request.headers.emplace_back("X-Amz-Security-Token", credentials.session_token);

  // Repeated headers are signed as one, their values joined by commas in the order sent.
  std::map<std::string, std::string> canonical_headers;
  for (const auto& [name, value] : request.headers) {
    // The map sorts by lower-case name, the order the signature requires. A repeated name keeps
    // its first entry and is extended below: "X-A: 1" and "x-a: 2" give "x-a:1,2".
    auto [it, fresh] = canonical_headers.try_emplace(Lower(name), CanonicalValue(value));
    if (!fresh)
      it->second += "," + CanonicalValue(value);
  }
  std::string header_lines;
  std::string signed_headers;
  for (const auto& [name, value] : canonical_headers) {
    header_lines += name + ":" + value + "\n";
    if (!signed_headers.empty())
      signed_headers.push_back(';');
    signed_headers += name;
  }

  Signature out;
  // Each header line already ends in a newline, so the one added after header_lines makes the
  // blank line that the canonical form has before the signed names.
  out.canonical_request = request.method + "\n" + request.encoded_path + "\n" +
                          CanonicalQuery(request.query) + "\n" + header_lines + "\n" +
                          signed_headers + "\n" + request.payload_hash;
  const std::string credential_scope =
      short_date + "/" + scope.region + "/" + scope.service + "/aws4_request";
  out.string_to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + credential_scope + "\n" +
                       Sha256Hex(out.canonical_request);

  // Each result keys the next step, so the final key is good only for this date, region and
  // service. These must be the same values as in credential_scope.
  const Digest date_key = Hmac("AWS4" + credentials.secret_key, short_date);
  const Digest region_key = Hmac(AsView(date_key), scope.region);
  const Digest service_key = Hmac(AsView(region_key), scope.service);
  const Digest signing_key = Hmac(AsView(service_key), "aws4_request");
  const Digest signature = Hmac(AsView(signing_key), out.string_to_sign);
  out.signature = Hex(signature.data(), signature.size());
  // Names the scope and the signed headers so that the store can rebuild the same canonical
  // request and key.
  out.authorization = "AWS4-HMAC-SHA256 Credential=" + credentials.access_key + "/" +
                      credential_scope + ", SignedHeaders=" + signed_headers +
                      ", Signature=" + out.signature;
  return out;
}

}  // namespace file_storage::s3
