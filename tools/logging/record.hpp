// One log record on its way to the outputs, and the two extension points of the logger:
// formatters (record -> line) and outputs (where formatted lines go).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/logging/level.hpp"

namespace tools::logging {

// A field with its value already in its printed (default) form.
struct Field {
  std::string key;
  std::string value;
};

// Fields of an entry, sorted by key, keys unique.
using Fields = std::vector<Field>;

class Record;

// Turns a record into its line (with the final line feed). Formatters may add fields to the
// record (they go to the record's own copy, never to the entry it came from).
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual Status Format(Record& record, std::string& out) const = 0;
};

// A record: the entry's fields, context and time plus the level and message of the call.
// A record lives on the stack of the logging call and is fired through the outputs in that
// thread; it is not shared between threads.
class Record {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  Record(const Formatter& formatter, Level level, std::string_view message, TimePoint time,
         const Fields& fields, const Context* context)
      : formatter_(formatter),
        level_(level),
        message_(message),
        time_(time),
        fields_(fields),
        context_(context) {}
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  Level level() const { return level_; }
  std::string_view message() const { return message_; }
  TimePoint time() const { return time_; }
  // The context the record was written with, or null.
  const Context* context() const { return context_; }
  // The entry's fields (without those added while formatting).
  const Fields& entry_fields() const { return fields_; }
  // Fields added while formatting; they replace entry fields of the same name.
  const Fields& added_fields() const { return added_; }

  bool HasField(std::string_view key) const;
  void SetField(std::string_view key, std::string value);

  // The line produced by the formatter chain. The record is formatted once, on first use, so
  // every output writes the very same bytes (one "Datetime" for all of them).
  Result<std::string_view> Bytes();

 private:
  const Formatter& formatter_;
  Level level_;
  std::string_view message_;
  TimePoint time_;
  const Fields& fields_;
  const Context* context_;
  Fields added_;
  std::optional<Result<std::string>> bytes_;
};

// A destination of records (file, standard output, broker). Fire is called concurrently for
// concurrent records; an output writes each record whole, with one write call, so that lines
// never interleave.
class Output {
 public:
  virtual ~Output() = default;
  // The levels this output is fired for; all seven unless an output says otherwise.
  virtual std::vector<Level> Levels() const;
  virtual Status Fire(Record& record) = 0;
  // Returns once the records fired so far have been written, or at `deadline`; returns whether
  // they all were. Outputs that write while they are fired have nothing to do.
  virtual bool Flush(std::chrono::steady_clock::time_point /*deadline*/) { return true; }
};

}  // namespace tools::logging
