// The health check: answers the running version so the platform can watch the service.
#pragma once

#include <memory>
#include <string>

#include "tools/http/exchange.hpp"

namespace file_storage::api::http::health_check {

class Handler {
 public:
  // The answer is fixed for the life of the process: it is built once, here.
  Handler();

  // Answers 200 {"version": <program version>, "success": 1}; never fails.
  void Check(tools::http::Exchange& ex) const;

 private:
  std::string body_;
};

}  // namespace file_storage::api::http::health_check
