// A view of an AMQP header table as a text map, for trace-context propagation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/rabbitmq/types.hpp"

namespace tools::rabbitmq {

class HeadersCarrier {
 public:
  explicit HeadersCarrier(Table& headers) : headers_(headers) {}

  // The header's value when it is text; empty otherwise.
  std::string Get(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);
  std::vector<std::string> Keys() const;

 private:
  Table& headers_;
};

}  // namespace tools::rabbitmq
