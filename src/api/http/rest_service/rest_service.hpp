// The rest service every HTTP handler reads its input and reports its failures through: binding
// into request records, sanitising, validation, and the JSON error body of the API.
#pragma once

#include <memory>

#include "tools/core/error.hpp"
#include "tools/http/binding.hpp"
#include "tools/http/exchange.hpp"

namespace file_storage::api::http {

enum class Binding { kJSON, kMultipart };

// Up to this much of a multipart body is held in memory; larger file parts are spooled.
inline constexpr std::int64_t kMultipartMemoryBytes = 32 << 20;

class Service {
 public:
  virtual ~Service() = default;
  // Reads the body with `binding`, then Sanitize, then Validate.
  virtual tools::Status Bind(tools::http::Exchange& ex, tools::http::Bindable& record,
                             Binding binding) const = 0;
  // Reads the route parameters, then Sanitize, then Validate.
  virtual tools::Status BindUri(tools::http::Exchange& ex, tools::http::Bindable& record) const = 0;
  virtual tools::Status Sanitize(const tools::Context& ctx,
                                 tools::http::Bindable& record) const = 0;
  virtual tools::Status Validate(const tools::Context& ctx,
                                 tools::http::Bindable& record) const = 0;
  // Logs `err` and answers with the error body of the ServiceError in its chain (500 and the
  // "unhandled server error" body without one); always stops the chain.
  virtual void ResponseError(tools::http::Exchange& ex, const tools::Error& err) const = 0;
};

std::unique_ptr<Service> NewRestService();

}  // namespace file_storage::api::http
