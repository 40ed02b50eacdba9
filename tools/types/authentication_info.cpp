/*
 * Builds the header form of the caller: compact JSON first, then padded base64 over those bytes.
 */
#include "tools/types/authentication_info.hpp"

#include <openssl/evp.h>

namespace tools::types {

std::string AuthenticationInfo::ToBase64() const {
  nlohmann::ordered_json j = *this;
  const std::string text = j.dump();
  // EVP_EncodeBlock also writes a terminating NUL.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // The returned count leaves out the terminating NUL, so 4 input bytes need 9 bytes of buffer but
  // yield 8 characters.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace tools::types
