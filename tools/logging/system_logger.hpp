// The system logger: the one logging facility of the service (DefaultSystemLogger), writing
// single-line key=value records to a rotating file, standard output and later the broker.
//
// Usage:
//   tools::logging::DefaultSystemLogger().Infof("bucket %s created", name);
//   log.WithField("bucket", name).WarninglnWithCtx(ctx, "out of sync:", path);
//   log.WithError(err).Error("cmd - checkDB CheckFulfillment failed");
// f forms take a format (tools/core/format.hpp verbs), ln forms join their arguments with single
// spaces, plain forms concatenate them (a space only between two neighbours that are not
// texts). Every form first compares the level with the threshold: a record above it costs
// nothing more (its message is not even formatted).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/core/context.hpp"
#include "tools/core/error.hpp"
#include "tools/core/format.hpp"
#include "tools/logging/batching_writer.hpp"
#include "tools/logging/level.hpp"
#include "tools/logging/record.hpp"
#include "tools/logging/structured_logger.hpp"

namespace tools::logging {

class LogWriter;

// A handle on an immutable base entry (fields, optional context, optional time) of a
// StructuredLogger. Cheap to copy; derivations (WithField, WithContext...) return a new handle
// and leave this one unchanged. The base entry can be replaced atomically (SetBase) while other
// threads log through the same handle; each operation reads it once, without a lock or a shared
// reference count: every thread of the service writes records through the one default handle.
class SystemLogger {
 public:
  SystemLogger(std::shared_ptr<StructuredLogger> logger, Fields fields = {},
               std::optional<Context> context = std::nullopt,
               std::optional<std::chrono::system_clock::time_point> time = std::nullopt);
  SystemLogger(const SystemLogger& other);
  SystemLogger& operator=(const SystemLogger& other);
  ~SystemLogger();

  // The logger configuration behind this entry (threshold, formatter, outputs).
  StructuredLogger& logger() const { return *logger_; }
  bool Enabled(Level level) const { return logger_->Enabled(level); }

  // Replaces the base entry by `from`'s (which must belong to the same StructuredLogger).
  void SetBase(const SystemLogger& from);

  // How long the end of the process (a fatal record, a panic, the end of `run`) waits for the
  // outputs to write what they hold: a reader that stopped reading must not keep it alive.
  static constexpr std::chrono::seconds kFlushTimeout{3};
  // Waits at most kFlushTimeout for the records written so far to reach every output; returns
  // whether they all did.
  bool Flush() const { return logger_->Flush(kFlushTimeout); }

  // Derivations.
  SystemLogger WithField(std::string_view key, const FormatArg& value) const;
  SystemLogger WithFields(
      std::initializer_list<std::pair<std::string_view, FormatArg>> fields) const;
  // Adds the field "error" holding the error's text.
  SystemLogger WithError(const tools::Error& err) const;
  SystemLogger WithContext(const Context& ctx) const;
  SystemLogger WithTime(std::chrono::system_clock::time_point time) const;
  SystemLogger Dup() const { return *this; }

  // The entry's fields, sorted by key.
  Fields fields() const;

  // Writes one record; `message` is used as it is.
  void Log(Level level, std::string_view message) const;
  void LogWithCtx(Level level, const Context& ctx, std::string_view message) const;
  template <class... A>
  void Logf(Level level, std::string_view fmt, const A&... args) const {
    if (Enabled(level))
      Write(level, nullptr, Format(fmt, args...));
  }
  template <class... A>
  void Logln(Level level, const A&... args) const {
    if (Enabled(level))
      Write(level, nullptr, JoinValues(args...));
  }
  template <class... A>
  void LogfWithCtx(Level level, const Context& ctx, std::string_view fmt, const A&... args) const {
    if (Enabled(level))
      Write(level, &ctx, Format(fmt, args...));
  }
  template <class... A>
  void LoglnWithCtx(Level level, const Context& ctx, const A&... args) const {
    if (Enabled(level))
      Write(level, &ctx, JoinValues(args...));
  }
  template <class... A>
  void LogConcat(Level level, const A&... args) const {
    if (Enabled(level))
      Write(level, nullptr, ConcatValues(args...));
  }

  // Level 0: writes the record, then aborts the process.
  template <class... A>
  [[noreturn]] void Panic(const A&... args) const {
    LogConcat(Level::kPanic, args...);
    Abort();
  }
  template <class... A>
  [[noreturn]] void Panicf(std::string_view fmt, const A&... args) const {
    Logf(Level::kPanic, fmt, args...);
    Abort();
  }
  template <class... A>
  [[noreturn]] void Panicln(const A&... args) const {
    Logln(Level::kPanic, args...);
    Abort();
  }

  // Level 1: writes the record, then ends the process with exit status 1.
  template <class... A>
  [[noreturn]] void Fatal(const A&... args) const {
    LogConcat(Level::kFatal, args...);
    Exit();
  }
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view fmt, const A&... args) const {
    Logf(Level::kFatal, fmt, args...);
    Exit();
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... args) const {
    Logln(Level::kFatal, args...);
    Exit();
  }

  template <class... A>
  void Error(const A&... args) const {
    LogConcat(Level::kError, args...);
  }
  template <class... A>
  void Errorf(std::string_view fmt, const A&... args) const {
    Logf(Level::kError, fmt, args...);
  }
  template <class... A>
  void Errorln(const A&... args) const {
    Logln(Level::kError, args...);
  }
  template <class... A>
  void ErrorfWithCtx(const Context& ctx, std::string_view fmt, const A&... args) const {
    LogfWithCtx(Level::kError, ctx, fmt, args...);
  }
  template <class... A>
  void ErrorlnWithCtx(const Context& ctx, const A&... args) const {
    LoglnWithCtx(Level::kError, ctx, args...);
  }

  template <class... A>
  void Warning(const A&... args) const {
    LogConcat(Level::kWarning, args...);
  }
  template <class... A>
  void Warn(const A&... args) const {
    LogConcat(Level::kWarning, args...);
  }
  template <class... A>
  void Warningf(std::string_view fmt, const A&... args) const {
    Logf(Level::kWarning, fmt, args...);
  }
  template <class... A>
  void Warnf(std::string_view fmt, const A&... args) const {
    Logf(Level::kWarning, fmt, args...);
  }
  template <class... A>
  void Warningln(const A&... args) const {
    Logln(Level::kWarning, args...);
  }
  template <class... A>
  void Warnln(const A&... args) const {
    Logln(Level::kWarning, args...);
  }
  template <class... A>
  void WarningfWithCtx(const Context& ctx, std::string_view fmt, const A&... args) const {
    LogfWithCtx(Level::kWarning, ctx, fmt, args...);
  }
  template <class... A>
  void WarninglnWithCtx(const Context& ctx, const A&... args) const {
    LoglnWithCtx(Level::kWarning, ctx, args...);
  }

  template <class... A>
  void Info(const A&... args) const {
    LogConcat(Level::kInfo, args...);
  }
  template <class... A>
  void Print(const A&... args) const {
    LogConcat(Level::kInfo, args...);
  }
  template <class... A>
  void Infof(std::string_view fmt, const A&... args) const {
    Logf(Level::kInfo, fmt, args...);
  }
  template <class... A>
  void Printf(std::string_view fmt, const A&... args) const {
    Logf(Level::kInfo, fmt, args...);
  }
  template <class... A>
  void Infoln(const A&... args) const {
    Logln(Level::kInfo, args...);
  }
  template <class... A>
  void Println(const A&... args) const {
    Logln(Level::kInfo, args...);
  }
  template <class... A>
  void InfofWithCtx(const Context& ctx, std::string_view fmt, const A&... args) const {
    LogfWithCtx(Level::kInfo, ctx, fmt, args...);
  }
  template <class... A>
  void InfolnWithCtx(const Context& ctx, const A&... args) const {
    LoglnWithCtx(Level::kInfo, ctx, args...);
  }

  template <class... A>
  void Debug(const A&... args) const {
    LogConcat(Level::kDebug, args...);
  }
  template <class... A>
  void Debugf(std::string_view fmt, const A&... args) const {
    Logf(Level::kDebug, fmt, args...);
  }
  template <class... A>
  void Debugln(const A&... args) const {
    Logln(Level::kDebug, args...);
  }
  template <class... A>
  void DebugfWithCtx(const Context& ctx, std::string_view fmt, const A&... args) const {
    LogfWithCtx(Level::kDebug, ctx, fmt, args...);
  }

  template <class... A>
  void Trace(const A&... args) const {
    LogConcat(Level::kTrace, args...);
  }
  template <class... A>
  void Tracef(std::string_view fmt, const A&... args) const {
    Logf(Level::kTrace, fmt, args...);
  }
  template <class... A>
  void Traceln(const A&... args) const {
    Logln(Level::kTrace, args...);
  }
  template <class... A>
  void TracefWithCtx(const Context& ctx, std::string_view fmt, const A&... args) const {
    LogfWithCtx(Level::kTrace, ctx, fmt, args...);
  }

  // A line sink whose lines become records at `level` (info for Writer).
  LogWriter Writer() const;
  LogWriter WriterLevel(Level level) const;

 private:
  struct Entry {
    Fields fields;
    std::optional<Context> context;
    std::optional<std::chrono::system_clock::time_point> time;
  };

  SystemLogger(std::shared_ptr<StructuredLogger> logger, std::shared_ptr<const Entry> entry);
  SystemLogger Derive(Fields added) const;
  // `ctx` null: the entry's own context, if any. A record at level 0 aborts after writing.
  void Write(Level level, const Context* ctx, std::string_view message) const;
  // Both write what the outputs still hold (within kFlushTimeout) before the process ends.
  [[noreturn]] void Exit() const;
  [[noreturn]] void Abort() const;

  // The base entry as records read it.
  const Entry& entry() const { return *entry_.load(std::memory_order_acquire); }
  // Takes `entry` as the base entry; the one it replaces stays alive with the handle.
  void Adopt(std::shared_ptr<const Entry> entry);
  std::shared_ptr<const Entry> Owned() const;

  std::shared_ptr<StructuredLogger> logger_;
  // Points to the last adopted entry. The entries adopted before it are kept until the handle
  // goes (SetBase is called a few times in the life of a process), so a record that read the
  // pointer just before a replacement still has its entry.
  std::atomic<const Entry*> entry_ = nullptr;
  mutable std::mutex adopted_mutex_;
  std::vector<std::shared_ptr<const Entry>> adopted_;
};

// Collects written bytes and makes a record of every complete line (without its line feed);
// the unfinished rest becomes a record when the writer is destroyed. One writer per thread.
class LogWriter {
 public:
  LogWriter(SystemLogger logger, Level level) : logger_(std::move(logger)), level_(level) {}
  LogWriter(LogWriter&&) = default;
  LogWriter& operator=(LogWriter&&) = delete;
  ~LogWriter();

  void Write(std::string_view bytes);

 private:
  SystemLogger logger_;
  Level level_;
  std::string pending_;
};

// The base entry of a new logger: threshold 4, no outputs, the formatter chain
// WithUserId -> WithTraceId -> WithDatetime -> text ("time", "logLevel", "message" keys).
SystemLogger New();

// Sets the threshold and the outputs (in order) of the logger behind DefaultSystemLogger and
// returns its current base entry plus "serviceName", "serviceVersion" and "instanceID".
SystemLogger NewSystemLogger(std::string_view service_name, std::uint64_t instance_id,
                             std::string_view version, std::uint32_t threshold,
                             const std::vector<std::shared_ptr<Output>>& outputs);

// The process-wide system logger. Until DefaultSystemLoggerInit it has no outputs, so records
// are discarded.
SystemLogger& DefaultSystemLogger();

// Installs the rotating file output on `path` and the standard-output output (in that order)
// with instance number 0 and the program version. Their reports of dropped records are warning
// records with the standing fields of that entry.
void DefaultSystemLoggerInit(const std::string& path, const std::string& service,
                             std::uint32_t threshold);

// Makes the outputs that follow the file and standard output, given the formatter of their
// reports of dropped records.
using MoreOutputs = std::function<std::vector<std::shared_ptr<Output>>(const NoticeFormatter&)>;

// DefaultSystemLoggerInit with the instance number `instance_id` and the outputs `more` makes
// after the two (InitializeSystemLogger adds the broker's this way).
void InstallSystemLogger(const std::string& path, const std::string& service,
                         std::uint32_t threshold, std::uint64_t instance_id,
                         const MoreOutputs& more);

// The plain structured logger's process-wide default instance, for toolkit components that are
// not given a logger (configuration loader, broker connection): standard error, threshold 4,
// `time="2024-05-01T10:20:30Z" level=info msg="..."` lines without the system fields.
SystemLogger& StandardLogger();

}  // namespace tools::logging
