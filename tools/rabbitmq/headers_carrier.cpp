/*
 * Reads and writes text headers directly in the table it refers to, which must outlive the
 * carrier.
 */
#include "tools/rabbitmq/headers_carrier.hpp"

namespace tools::rabbitmq {

std::string HeadersCarrier::Get(std::string_view name) const {
  auto it = headers_.find(std::string(name));
  if (it == headers_.end())
    return "";
  const auto* text = std::get_if<std::string>(&it->second);
  return text != nullptr ? *text : "";
}

void HeadersCarrier::Set(std::string_view name, std::string_view value) {
  headers_[std::string(name)] = std::string(value);
}

// Lists headers of every value type, so Get may return an empty string for a listed key.
std::vector<std::string> HeadersCarrier::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(headers_.size());
  for (const auto& [key, value] : headers_)
    keys.push_back(key);
  return keys;
}

}  // namespace tools::rabbitmq
