// The typed error that tells the API layers which status a failure deserves. It travels inside a
// tools::Error chain as a detail; the outermost one in the chain wins.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tools/core/error.hpp"

namespace tools {

// Machine-readable kind of a ServiceError; its text form is the text itself.
using ServiceErrorType = std::string;

inline constexpr std::string_view kBadRequestType = "bad request";
inline constexpr std::string_view kValidationErrorType = "validation error";
inline constexpr std::string_view kNotFoundType = "not found";
inline constexpr std::string_view kForbiddenType = "forbidden";
inline constexpr std::string_view kBadGatewayType = "bad gateway";
inline constexpr std::string_view kInternalServerErrorType = "internal server error";

struct ServiceError : ErrorDetail {
  ServiceErrorType Type;
  std::string Title;
  std::string Message;
  int HttpCode = 0;
  std::optional<Error> SourceError;
  // Structured details (the map of validation failures); absent for the other kinds.
  std::optional<nlohmann::json> Errors;

  // "[type] - title: message" plus ", error: source text" when a source error is present.
  std::string Text() const;
};

// A ServiceError of one of the known kinds, with that kind's title and HTTP status.
ServiceError BadRequestError(std::string message, std::optional<Error> source = std::nullopt);
ServiceError ValidationError(nlohmann::json errors);
ServiceError NotFoundError(std::string message, std::optional<Error> source = std::nullopt);
ServiceError ForbiddenError(std::string message, std::optional<Error> source = std::nullopt);
ServiceError BadGatewayError(std::string message, std::optional<Error> source = std::nullopt);
ServiceError InternalServerError(std::optional<Error> source);

// The ServiceError as an error value: its text is ServiceError::Text() and the detail stays
// findable through every wrapping layer.
Error MakeError(ServiceError service_error);

// The outermost ServiceError in the chain, or null.
const ServiceError* FindServiceError(const Error& error);

}  // namespace tools
