/*
 * Carries a request's input through reading, sanitising and validation, and turns errors into the
 * API's JSON answers. Bind and BindUri stop at the first step that fails and wrap its error with
 * the name of that step. ResponseError later searches that chain for a ServiceError, which decides
 * the status and the body. The service holds no state of its own.
 */
#include "src/api/http/rest_service/rest_service.hpp"

#include <nlohmann/json.hpp>

#include "tools/errors/service_error.hpp"
#include "tools/logging/system_logger.hpp"
#include "tools/tracing/trace_context.hpp"

namespace file_storage::api::http {

namespace {

using tools::http::Bindable;
using tools::http::Exchange;

// "RequestMoveToStatic.bucket_name" -> "bucket_name", "Req.items[2].name" -> "items.2.name".
std::string FailureKey(std::string_view ns) {
  // Drops only the leading record name; a name without a dot is kept whole.
  auto dot = ns.find('.');
  std::string_view rest = dot == std::string_view::npos ? ns : ns.substr(dot + 1);
  std::string out;
  for (char c : rest) {
    if (c == '[')
      out.push_back('.');
    else if (c != ']')
      out.push_back(c);
  }
  return out;
}

// The wire form of ServiceError::Errors: members in ascending key order, except that a validation
// failure keeps the member order of its record ("key", then "condition").
nlohmann::ordered_json WireForm(const nlohmann::json& value) {
  // Recurses through arrays and objects, since plain json iterates its members in key order while
  // ordered_json keeps the order of insertion.
  if (!value.is_object()) {
    if (!value.is_array())
      return nlohmann::ordered_json(value);
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : value)
      out.push_back(WireForm(item));
    return out;
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // A validation failure is recognised by its shape alone: exactly these two members. A third
  // member sends the object through the sorted path below.
  if (value.size() == 2 && value.contains("key") && value.contains("condition")) {
    out["key"] = WireForm(value["key"]);
    out["condition"] = WireForm(value["condition"]);
    return out;
  }
  for (auto it = value.begin(); it != value.end(); ++it)
    out[it.key()] = WireForm(it.value());
  return out;
}

class RestService : public Service {
 public:
  tools::Status Bind(Exchange& ex, Bindable& record, Binding binding) const override {
    tools::Status bound = binding == Binding::kJSON ? tools::http::BindJSON(ex.request(), record)
                                                    : BindMultipart(ex, record);
    if (!bound.ok())
      return tools::Wrap(bound.error(), "rest_service service Bind ShouldBindWith failed");
    // Runs before Validate, so the rules judge the values the handler will really use.
    if (auto s = Sanitize(ex.context(), record); !s.ok())
      return tools::Wrap(s.error(), "rest_service service Bind Sanitize failed");
    if (auto s = Validate(ex.context(), record); !s.ok())
      return tools::Wrap(s.error(), "rest_service service Bind Validate failed");
    return tools::Ok();
  }

  tools::Status BindUri(Exchange& ex, Bindable& record) const override {
    if (auto s = tools::http::BindUri(ex.params(), record); !s.ok())
      return tools::Wrap(s.error(), "rest_service service BindUri ShouldBindUri failed");
    if (auto s = Sanitize(ex.context(), record); !s.ok())
      return tools::Wrap(s.error(), "rest_service service BindUri Sanitize failed");
    if (auto s = Validate(ex.context(), record); !s.ok())
      return tools::Wrap(s.error(), "rest_service service BindUri Validate failed");
    return tools::Ok();
  }

  tools::Status Sanitize(const tools::Context&, Bindable& record) const override {
    auto s = tools::http::Sanitize(record);
    // The text becomes the client's message, and the original error stays attached as the source.
    if (!s.ok())
      return tools::MakeError(tools::BadRequestError(s.error().Text(), s.error()));
    return tools::Ok();
  }

  tools::Status Validate(const tools::Context&, Bindable& record) const override {
    auto failures = tools::http::Validate(record);
    // Here the validation itself could not be carried out, which is different from a record that
    // breaks rules: that gives a list of failures and is reported field by field.
    if (!failures)
      return tools::MakeError(tools::BadRequestError("validation error", failures.error()));
    if (failures->empty())
      return tools::Ok();
    nlohmann::json errors = nlohmann::json::object();
    // Errors are keyed by field, so a later failure of the same field replaces the earlier one. A
    // broken "required" rule on "Req.items[2].name" is stored as "items.2.name" with key
    // "required".
    for (const auto& f : *failures)
      errors[FailureKey(f.ns)] = {{"key", f.rule}, {"condition", f.param}};
    return tools::MakeError(tools::ValidationError(std::move(errors)));
  }

  void ResponseError(Exchange& ex, const tools::Error& err) const override {
    auto& logger = tools::logging::DefaultSystemLogger();
    // Logged before the answer is chosen, so an unexpected failure is on record here even though
    // the client gets only the fixed body.
    logger.ErrorfWithCtx(ex.context(), "%+v", err);
    logger.WithContext(ex.context()).Errorf("rest-service ResponseError: %v", err);
    const tools::ServiceError* found = tools::FindServiceError(err);
    if (found == nullptr) {
      // Unexpected failures reveal nothing about themselves to the client.
      ex.JSON(
          500,
          R"({"code":"internal server error","Title":"Internal server error","Message":"unhandled server error","HttpCode":500,"SourceError":{},"Errors":null})");
      ex.Abort();
      return;
    }
    nlohmann::ordered_json body;
    body["code"] = found->Type;
    body["httpCode"] = found->HttpCode;
    body["title"] = found->Title;
    body["message"] = found->Message;
    // "error" and "errors" are left out when there is nothing to put in them, while the other
    // members are present in each of these bodies.
    if (found->SourceError && !found->SourceError->Text().empty())
      body["error"] = found->SourceError->Text();
    if (found->Errors)
      body["errors"] = WireForm(*found->Errors);
    body["traceID"] = tools::tracing::TraceIdHexFromContext(ex.context());
    // Writes compact JSON. Invalid UTF-8, which an error text may quote from input, is replaced;
    // the default handler would throw while the error is being answered.
    ex.JSON(found->HttpCode, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    ex.Abort();
  }

 private:
  static tools::Status BindMultipart(Exchange& ex, Bindable& record) {
    // The limits come from the request's own spooling settings, so large parts go to the same
    // directory and count against the same budget as the request. A form that cannot be read
    // returns its error before the record is touched.
    auto form = tools::http::ReadMultipartForm(
        ex.request().Body(), ex.request().Header().Get("Content-Type"),
        tools::http::MultipartLimits{.max_memory = kMultipartMemoryBytes,
                                     .temp_dir = ex.request().Spooling().dir,
                                     .budget = ex.request().Spooling().budget,
                                     .body_length = ex.request().ContentLength()});
    if (!form)
      return form.error();
    return tools::http::BindMultipart(*form, record);
  }
};

}  // namespace

std::unique_ptr<Service> NewRestService() {
  return std::make_unique<RestService>();
}

}  // namespace file_storage::api::http
