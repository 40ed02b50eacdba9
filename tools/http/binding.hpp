// Request records and their binding: a record lists its fields with their tags (json, form and
// uri names, `binding` rules, `mod` sanitiser rules); the binders fill it from a JSON body, a
// multipart form, route parameters or the query, and Sanitize / Validate apply the rules.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/error.hpp"
#include "tools/http/exchange.hpp"
#include "tools/http/multipart.hpp"
#include "tools/http/request.hpp"

namespace tools::http {

// The tags of one field. `name` is the field's own name (used when no tag names it).
struct FieldTags {
  std::string_view name;
  std::string_view json = {};
  std::string_view form = {};
  std::string_view uri = {};
  // Comma-separated validation rules, e.g. "required".
  std::string_view binding = {};
  // Comma-separated sanitiser rules, e.g. "ltrim=/".
  std::string_view mod = {};
};

class Bindable;

class FieldVisitor {
 public:
  virtual ~FieldVisitor() = default;
  virtual void Text(const FieldTags& tags, std::string& value) = 0;
  virtual void Int64(const FieldTags& tags, std::int64_t& value) = 0;
  virtual void Bool(const FieldTags& tags, bool& value) = 0;
  virtual void File(const FieldTags& tags, std::shared_ptr<FormFile>& value) = 0;
  // An embedded record: its fields belong to the outer record, its name to the field path.
  virtual void Embedded(Bindable& record) = 0;
};

class Bindable {
 public:
  virtual ~Bindable() = default;
  // The record's type name, the first element of validation paths.
  virtual std::string_view TypeName() const = 0;
  virtual void VisitFields(FieldVisitor& visitor) = 0;
};

// The JSON body as one object: members matched by json name (else by field name without regard
// to letter case), unknown members ignored, integers must be JSON integers. An empty body fails
// with "EOF"; a body longer than kMaxJSONBodyBytes fails without being read to its end.
inline constexpr std::size_t kMaxJSONBodyBytes = 1 << 20;
Status BindJSON(Request& request, Bindable& record);
// A multipart form: file fields take the first file part of their form name, other fields the
// first value (an empty value gives 0 for numbers; a missing one leaves the field unchanged).
Status BindMultipart(const MultipartForm& form, Bindable& record);
// Route parameters by uri name.
Status BindUri(const Params& params, Bindable& record);
// Query parameters by form name, first value each.
Status BindQuery(const QueryValues& query, Bindable& record);

// Parses a flag as the platform does: "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F",
// "FALSE", "false", "False", "" (false).
Result<bool> ParseFlag(std::string_view text);

// Applies the `mod` rules. The only rule is "ltrim=<chars>" (leading characters removed); an
// unknown rule fails.
Status Sanitize(Bindable& record);

// One failed rule.
struct FieldFailure {
  // Record name, then field names joined by "." ("RequestPutFileTmp.RequestPutFile.file").
  std::string ns;
  std::string rule;
  std::string param;
};

// Applies the `binding` rules: "required" (text not empty, number not zero, flag true, file
// present), "username-custom" (^[a-zA-Z0-9._]+$), "password-custom" (^[a-zA-Z0-9!$#%@]+$).
// Fails only for an unknown rule; rule failures are returned as the list.
Result<std::vector<FieldFailure>> Validate(Bindable& record);

}  // namespace tools::http
