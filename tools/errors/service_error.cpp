/*
 * Builds typed errors that carry an HTTP status and moves them in and out of the general Error.
 * Each builder fixes type, title and status through Make and takes the variable part from its
 * caller. MakeError then attaches the result as a detail, which FindServiceError can look up
 * later.
 */
#include "tools/errors/service_error.hpp"

#include <memory>
#include <utility>

namespace tools {
namespace {

ServiceError Make(std::string_view type, std::string title, std::string message, int http_code,
                  std::optional<Error> source) {
  ServiceError e;
  e.Type = std::string(type);
  e.Title = std::move(title);
  e.Message = std::move(message);
  e.HttpCode = http_code;
  e.SourceError = std::move(source);
  return e;
}

}  // namespace

// NotFoundError("no user", Error("no rows")) reads "[not found] - Not found: no user, error: no
// rows". Errors is not part of the text.
std::string ServiceError::Text() const {
  std::string text = "[" + Type + "] - " + Title + ": " + Message;
  if (SourceError.has_value()) {
    text.append(", error: ").append(SourceError->Text());
  }
  return text;
}

ServiceError BadRequestError(std::string message, std::optional<Error> source) {
  return Make(kBadRequestType, "Bad request", std::move(message), 400, std::move(source));
}

ServiceError ValidationError(nlohmann::json errors) {
  ServiceError e =
      Make(kValidationErrorType, "Validation request error", "validation error", 400, std::nullopt);
  e.Errors = std::move(errors);
  return e;
}

ServiceError NotFoundError(std::string message, std::optional<Error> source) {
  return Make(kNotFoundType, "Not found", std::move(message), 404, std::move(source));
}

ServiceError ForbiddenError(std::string message, std::optional<Error> source) {
  return Make(kForbiddenType, "Forbidden", std::move(message), 403, std::move(source));
}

ServiceError BadGatewayError(std::string message, std::optional<Error> source) {
  return Make(kBadGatewayType, "Bad gateway", std::move(message), 502, std::move(source));
}

// The message is fixed, so what went wrong is found only in the source error, which Text()
// appends.
ServiceError InternalServerError(std::optional<Error> source) {
  return Make(kInternalServerErrorType, "Internal server error", "unhandled server error", 500,
              std::move(source));
}

Error MakeError(ServiceError service_error) {
  // Built first, because the next statement moves service_error away.
  std::string text = service_error.Text();
  return Error(std::move(text), std::make_shared<const ServiceError>(std::move(service_error)));
}

const ServiceError* FindServiceError(const Error& error) {
  return error.Find<ServiceError>();
}

}  // namespace tools
