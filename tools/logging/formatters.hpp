// The formatters of the system logger: the text line formatter and the three wrappers that add
// "userId", "traceId" and "Datetime" to a record before the line is built.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tools/logging/record.hpp"

namespace tools::logging {

// key=value pairs on one line: the time key, the level key, the message key (only when the
// message is not empty), then the fields sorted by byte order. A field named like one of the
// three keys is written as "fields.<name>". Values made only of ASCII letters, digits and
// - . _ / @ ^ + are written bare, others quoted with escapes.
class TextFormatter : public Formatter {
 public:
  enum class TimeLayout {
    kDateTime,  // "2006-01-02 15:04:05" in local time
    kRfc3339,   // "2006-01-02T15:04:05+02:00" in local time ("Z" in UTC)
  };
  struct Keys {
    std::string_view time = "time";
    std::string_view level = "level";
    std::string_view message = "msg";
  };

  TextFormatter(Keys keys, TimeLayout layout) : keys_(keys), layout_(layout) {}
  Status Format(Record& record, std::string& out) const override;

 private:
  Keys keys_;
  TimeLayout layout_;
};

// Sets "userId" from the tools::types::AuthenticationInfo stored in the record's context under
// "authenticationInfo".
class WithUserId : public Formatter {
 public:
  explicit WithUserId(std::shared_ptr<const Formatter> inner) : inner_(std::move(inner)) {}
  Status Format(Record& record, std::string& out) const override;

 private:
  std::shared_ptr<const Formatter> inner_;
};

// Sets "traceId": the trace id of the span in the record's context, 32 zeros without one.
class WithTraceId : public Formatter {
 public:
  explicit WithTraceId(std::shared_ptr<const Formatter> inner) : inner_(std::move(inner)) {}
  Status Format(Record& record, std::string& out) const override;

 private:
  std::shared_ptr<const Formatter> inner_;
};

// Sets "Datetime" (Unix milliseconds, now) unless the record already has it.
class WithDatetime : public Formatter {
 public:
  explicit WithDatetime(std::shared_ptr<const Formatter> inner) : inner_(std::move(inner)) {}
  Status Format(Record& record, std::string& out) const override;

 private:
  std::shared_ptr<const Formatter> inner_;
};

// Appends `value` as a text formatter writes it: bare when every character is an ASCII letter,
// a digit or one of - . _ / @ ^ + (also when empty), quoted with escapes otherwise.
void AppendTextValue(std::string& out, std::string_view value);

}  // namespace tools::logging
