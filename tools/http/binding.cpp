/*
 * Fills a record from a JSON body, a multipart form, URI parameters or a query string, and trims
 * and validates it by the rules in its field tags. Each entry function hands a visitor to the
 * record's VisitFields; the visitor receives a field's tags with a reference to its value, and
 * embedded records are walked in turn. A visitor cannot stop the walk, so it keeps the first error
 * for the entry function to return, and by then other fields may already have changed. Sanitize
 * has to run before Validate if the rules are to see trimmed text.
 */
#include "tools/http/binding.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "tools/http/headers.hpp"

namespace tools::http {

namespace {

// The name before the first comma of a tag; "-" means no name.
std::string_view TagName(std::string_view tag) {
  // Without a comma, find gives npos and substr keeps the whole tag: "email,omitempty" and "email"
  // both yield "email".
  auto name = tag.substr(0, tag.find(','));
  return name == "-" ? std::string_view() : name;
}

// The field name used in paths: json, else form, else uri tag, else the field's own name.
std::string_view PathName(const FieldTags& tags) {
  // A tag such as "-" or ",omitempty" has an empty name, so the next one is tried.
  for (auto tag : {tags.json, tags.form, tags.uri}) {
    if (auto name = TagName(tag); !name.empty())
      return name;
  }
  return tags.name;
}

Result<std::int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+')
    digits.remove_prefix(1);
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars accepts a minus but no plus, which is why one '+' was dropped above: "+7" gives 7.
  // The last test refuses "+-7", which would otherwise read as -7, and the pointer test refuses
  // trailing text as in "7a". The empty check must stay first, since front() needs a character.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() ||
      (text.front() == '+' && digits.front() == '-'))
    return Error("strconv.ParseInt: parsing \"" + std::string(text) + "\": invalid syntax");
  return v;
}

// Visits fields from a name -> first value source.
template <class Lookup>
class ValueBinder : public FieldVisitor {
 public:
  // The member pointer picks which tag names a field, so one class serves both URI parameters and
  // form values.
  ValueBinder(Lookup lookup, std::string_view FieldTags::*tag) : lookup_(lookup), tag_(tag) {}
  std::optional<Error> error;

  // A field the source does not hold keeps the value it had, so defaults set before binding
  // survive.
  void Text(const FieldTags& tags, std::string& value) override {
    if (auto v = Find(tags))
      value = *v;
  }
  void Int64(const FieldTags& tags, std::int64_t& value) override {
    auto v = Find(tags);
    if (!v)
      return;
    // Present but empty means zero here, while an absent value leaves the field alone; ParseInt64
    // would refuse the empty text.
    if (v->empty()) {
      value = 0;
      return;
    }
    auto parsed = ParseInt64(*v);
    if (!parsed)
      SetError(parsed.error());
    else
      value = *parsed;
  }
  void Bool(const FieldTags& tags, bool& value) override {
    auto v = Find(tags);
    if (!v)
      return;
    // No empty check is needed as for integers: ParseFlag reads empty text as false.
    auto parsed = ParseFlag(*v);
    if (!parsed)
      SetError(parsed.error());
    else
      value = *parsed;
  }
  void File(const FieldTags&, std::shared_ptr<FormFile>&) override {}
  void Embedded(Bindable& record) override { record.VisitFields(*this); }

 protected:
  std::optional<std::string> Find(const FieldTags& tags) {
    // A field without a name in the chosen tag is skipped; it is not looked up by its own name.
    auto name = TagName(tags.*tag_);
    if (name.empty())
      return std::nullopt;
    return lookup_(name);
  }
  void SetError(Error e) {
    if (!error)
      error = std::move(e);
  }

 private:
  Lookup lookup_;
  std::string_view FieldTags::*tag_;
};

// Binds from a parsed object it only refers to, so the object must outlive the binder. A missing
// member or a JSON null leaves the field unchanged, and no type is converted: the string "5" is an
// error for an integer field.
class JsonBinder : public FieldVisitor {
 public:
  explicit JsonBinder(const nlohmann::json& object) : object_(object) {}
  std::optional<Error> error;

  void Text(const FieldTags& tags, std::string& value) override {
    const auto* v = Member(tags);
    if (v == nullptr || v->is_null())
      return;
    if (!v->is_string())
      return Fail(tags, *v, "string");
    value = v->get<std::string>();
  }
  void Int64(const FieldTags& tags, std::int64_t& value) override {
    const auto* v = Member(tags);
    if (v == nullptr || v->is_null())
      return;
    // The library reports unsigned numbers as integers too, so those above INT64_MAX are turned
    // away before get would wrap them: 9223372036854775807 binds, 9223372036854775808 fails. A
    // number written as 1.0 is a float and fails as well.
    if (v->is_number_integer() &&
        !(v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX)) {
      value = v->get<std::int64_t>();
      return;
    }
    Fail(tags, *v, "int64");
  }
  void Bool(const FieldTags& tags, bool& value) override {
    const auto* v = Member(tags);
    if (v == nullptr || v->is_null())
      return;
    if (!v->is_boolean())
      return Fail(tags, *v, "bool");
    value = v->get<bool>();
  }
  void File(const FieldTags&, std::shared_ptr<FormFile>&) override {}
  void Embedded(Bindable& record) override { record.VisitFields(*this); }

 private:
  const nlohmann::json* Member(const FieldTags& tags) {
    std::string_view key = TagName(tags.json);
    if (key.empty())
      key = tags.name;
    if (auto it = object_.find(std::string(key)); it != object_.end())
      return &*it;
    // Reached only when no key matches exactly. Several keys may satisfy EqualFold; the first in
    // the object's iteration order is taken.
    for (auto it = object_.begin(); it != object_.end(); ++it) {
      if (EqualFold(it.key(), key))
        return &*it;
    }
    return nullptr;
  }
  void Fail(const FieldTags& tags, const nlohmann::json& v, std::string_view type) {
    if (!error) {
      error = Error("json: cannot unmarshal " + std::string(v.type_name()) + " into field " +
                    std::string(tags.name) + " of type " + std::string(type));
    }
  }
  const nlohmann::json& object_;
};

// Reads text, integers and flags through the inherited lookup by form tag, and adds files, which
// the base class ignores. Both the lookup and form_ refer to the caller's form, which must outlive
// the binder.
class MultipartBinder
    : public ValueBinder<std::function<std::optional<std::string>(std::string_view)>> {
 public:
  explicit MultipartBinder(const MultipartForm& form)
      : ValueBinder(
            [&form](std::string_view name) -> std::optional<std::string> {
              auto it = form.values.find(std::string(name));
              if (it == form.values.end() || it->second.empty())
                return std::nullopt;
              // A name sent several times binds its first value; the rest are ignored.
              return it->second.front();
            },
            &FieldTags::form),
        form_(form) {}
  void File(const FieldTags& tags, std::shared_ptr<FormFile>& value) override {
    auto name = TagName(tags.form);
    auto it = form_.files.find(std::string(name));
    if (it != form_.files.end() && !it->second.empty())
      value = it->second.front();
  }

 private:
  const MultipartForm& form_;
};

// Rewrites text fields by the comma-separated rules of their mod tag, applied left to right. An
// unknown rule is recorded as an error, yet the rules after it still run.
class Sanitizer : public FieldVisitor {
 public:
  std::optional<Error> error;
  void Text(const FieldTags& tags, std::string& value) override {
    std::string_view rules = tags.mod;
    while (!rules.empty()) {
      auto comma = rules.find(',');
      std::string_view rule = rules.substr(0, comma);
      rules = comma == std::string_view::npos ? std::string_view() : rules.substr(comma + 1);
      if (rule.starts_with("ltrim=")) {
        // The 6 is the length of "ltrim=". Rules are split at commas first, so a comma cannot be
        // among the characters to trim.
        std::string_view chars = rule.substr(6);
        // With "ltrim=@", "@@bob" becomes "bob". Text made up only of such characters gives npos,
        // and erase then empties it.
        value.erase(0, value.find_first_not_of(chars));
      } else if (!error) {
        error = Error("unregistered modifier \"" + std::string(rule) + "\" on field " +
                      std::string(tags.name));
      }
    }
  }
  void Int64(const FieldTags&, std::int64_t&) override {}
  void Bool(const FieldTags&, bool&) override {}
  void File(const FieldTags&, std::shared_ptr<FormFile>&) override {}
  void Embedded(Bindable& record) override { record.VisitFields(*this); }
};

// Only ASCII letters, digits and the extra characters pass, so any byte of a multi-byte UTF-8
// character fails. Empty text fails too, which means a character-set rule also demands a value.
bool AllOf(std::string_view text, std::string_view extra) {
  if (text.empty())
    return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              extra.find(c) != std::string_view::npos;
    if (!ok)
      return false;
  }
  return true;
}

// Collects failed rules apart from errors: a failure is about the submitted value, an error about
// a rule name in the tag that Check does not know.
class Validator : public FieldVisitor {
 public:
  explicit Validator(std::string prefix) : prefix_(std::move(prefix)) {}
  std::vector<FieldFailure> failures;
  std::optional<Error> error;

  void Text(const FieldTags& tags, std::string& value) override {
    Check(tags, !value.empty(), value);
  }
  void Int64(const FieldTags& tags, std::int64_t& value) override {
    // Zero counts as missing, so "required" refuses an explicit 0, just as it refuses false for a
    // flag.
    Check(tags, value != 0, std::to_string(value));
  }
  void Bool(const FieldTags& tags, bool& value) override {
    Check(tags, value, value ? "true" : "false");
  }
  void File(const FieldTags& tags, std::shared_ptr<FormFile>& value) override {
    Check(tags, value != nullptr, "");
  }
  void Embedded(Bindable& record) override {
    // A fresh validator carries the longer prefix: a failing field email in Profile embedded in
    // User is reported as "User.Profile.email". Its failures and first error are then merged into
    // this one.
    Validator inner(prefix_ + "." + std::string(record.TypeName()));
    record.VisitFields(inner);
    for (auto& f : inner.failures)
      failures.push_back(std::move(f));
    if (inner.error && !error)
      error = inner.error;
  }

 private:
  // Rules apply in order; the first failing one is reported for the field.
  void Check(const FieldTags& tags, bool present, const std::string& text) {
    std::string_view rules = tags.binding;
    while (!rules.empty()) {
      auto comma = rules.find(',');
      std::string_view rule = rules.substr(0, comma);
      rules = comma == std::string_view::npos ? std::string_view() : rules.substr(comma + 1);
      // A rule may carry a parameter after '='; it is not used in the checks and is only copied
      // into the failure.
      auto eq = rule.find('=');
      std::string_view name = rule.substr(0, eq);
      std::string_view param =
          eq == std::string_view::npos ? std::string_view() : rule.substr(eq + 1);
      bool ok;
      if (name == "required")
        ok = present;
      else if (name == "username-custom")
        ok = AllOf(text, "._");
      else if (name == "password-custom")
        ok = AllOf(text, "!$#%@");
      else {
        if (!error)
          error = Error("undefined validation function '" + std::string(name) + "' on field '" +
                        std::string(tags.name) + "'");
        return;
      }
      if (!ok) {
        failures.push_back(FieldFailure{prefix_ + "." + std::string(PathName(tags)),
                                        std::string(name), std::string(param)});
        // Later rules of this field are not looked at, so an unknown name after a failing rule
        // goes unreported.
        return;
      }
    }
  }

  std::string prefix_;
};

}  // namespace

// Accepts a fixed list of spellings, not any letter case: "True" is true, but "tRUE" is an error.
Result<bool> ParseFlag(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True")
    return true;
  if (text.empty() || text == "0" || text == "f" || text == "F" || text == "FALSE" ||
      text == "false" || text == "False")
    return false;
  return Error("strconv.ParseBool: parsing \"" + std::string(text) + "\": invalid syntax");
}

Status BindJSON(Request& request, Bindable& record) {
  std::string body;
  char buf[16 * 1024];
  while (true) {
    auto n = request.Body().Read(buf, sizeof buf);
    if (!n)
      return n.error();
    if (*n == 0)
      break;
    body.append(buf, *n);
    // Checked after each chunk, so the body can exceed the limit by at most one buffer before it
    // is refused; a body of exactly the limit passes.
    if (body.size() > kMaxJSONBodyBytes)
      return Error("http: request body too large");
  }
  // A blank body gets its own error here, before the parser would report it as an invalid
  // character.
  if (body.find_first_not_of(" \t\r\n") == std::string::npos)
    return Error("EOF");
  // The false turns exceptions off, so malformed input comes back as a discarded value.
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded())
    return Error("invalid character in JSON body");
  // A body of null is accepted and leaves the record unchanged.
  if (parsed.is_null())
    return Ok();
  if (!parsed.is_object())
    return Error("json: cannot unmarshal " + std::string(parsed.type_name()) +
                 " into Go value of type " + std::string(record.TypeName()));
  JsonBinder binder(parsed);
  record.VisitFields(binder);
  if (binder.error)
    return *binder.error;
  return Ok();
}

Status BindMultipart(const MultipartForm& form, Bindable& record) {
  MultipartBinder binder(form);
  record.VisitFields(binder);
  if (binder.error)
    return *binder.error;
  return Ok();
}

Status BindUri(const Params& params, Bindable& record) {
  auto lookup = [&params](std::string_view name) -> std::optional<std::string> {
    // The first parameter with the name wins.
    for (const auto& p : params) {
      if (p.name == name)
        return p.value;
    }
    return std::nullopt;
  };
  ValueBinder<decltype(lookup)> binder(lookup, &FieldTags::uri);
  record.VisitFields(binder);
  if (binder.error)
    return *binder.error;
  return Ok();
}

// Uses the form tag, as multipart binding does, so one record can be filled from either; a
// repeated key binds its first value.
Status BindQuery(const QueryValues& query, Bindable& record) {
  auto lookup = [&query](std::string_view name) -> std::optional<std::string> {
    auto it = query.find(std::string(name));
    if (it == query.end() || it->second.empty())
      return std::nullopt;
    return it->second.front();
  };
  ValueBinder<decltype(lookup)> binder(lookup, &FieldTags::form);
  record.VisitFields(binder);
  if (binder.error)
    return *binder.error;
  return Ok();
}

Status Sanitize(Bindable& record) {
  Sanitizer s;
  record.VisitFields(s);
  if (s.error)
    return *s.error;
  return Ok();
}

// Failed rules are a successful result holding a list, empty when every rule passed. An unknown
// rule makes the call itself fail, and the failures gathered so far are dropped.
Result<std::vector<FieldFailure>> Validate(Bindable& record) {
  Validator v{std::string(record.TypeName())};
  record.VisitFields(v);
  if (v.error)
    return *v.error;
  return std::move(v.failures);
}

}  // namespace tools::http
