/*
 * Turns log calls into records and sets up the process-wide loggers. A SystemLogger pairs a shared
 * StructuredLogger with an immutable entry; derivations copy the entry, change the copy and wrap
 * it in a new handle. Write joins the entry with the current standing fields and hands the record
 * to StructuredLogger::Fire. InstallSystemLogger builds the outputs, has NewSystemLogger configure
 * the default logger and publish the standing fields, and finally replaces the default handle's
 * base entry. Fields must stay sorted by key, because lookups use binary search.
 */
#include "tools/logging/system_logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "tools/core/version.hpp"
#include "tools/logging/formatters.hpp"
#include "tools/logging/hooks.hpp"

namespace tools::logging {
namespace {

// Inserts or replaces `field` keeping the list sorted by key.
void SetSorted(Fields& fields, Field field) {
  auto it = std::lower_bound(fields.begin(), fields.end(), field.key,
                             [](const Field& f, const std::string& key) { return f.key < key; });
  // An existing key keeps its place and only its value changes, so a key occurs once.
  if (it != fields.end() && it->key == field.key)
    it->value = std::move(field.value);
  else
    fields.insert(it, std::move(field));
}

std::string ValueText(const FormatArg& value) {
  std::string text;
  AppendValue(text, value);
  return text;
}

SystemLogger WithStandingFields(const SystemLogger& base, std::string_view service_name,
                                std::uint64_t instance_id, std::string_view version) {
  return base.WithFields(
      {{"serviceName", service_name}, {"serviceVersion", version}, {"instanceID", instance_id}});
}

// Formats a message as a warning record of `entry` (its fields, no context). The formatter and
// the fields are copied: an output's writer thread may outlive the logger.
NoticeFormatter WarningsLike(const SystemLogger& entry) {
  return [formatter = entry.logger().shared_formatter(),
          fields = entry.fields()](std::string_view message) {
    Record record(*formatter, Level::kWarning, message, std::chrono::system_clock::now(), fields,
                  nullptr);
    Result<std::string_view> line = record.Bytes();
    // If formatting fails, the bare message with a line feed is returned, so the notice is not
    // lost.
    return line.ok() ? std::string(*line) : std::string(message) + "\n";
  };
}

// The standing fields NewSystemLogger set last, and the logger they belong to. Components keep
// copies of the system logger made before the registration; every record of that logger takes
// the current values, so the registered instance number reaches their records too.
struct StandingFields {
  const StructuredLogger* owner = nullptr;
  Fields fields;
};

// Read by every record, so without a lock or a shared reference count. The sets it pointed to
// before are kept for the life of the process: NewSystemLogger runs a few times in it, and a
// record that read the pointer just before a replacement still has its set.
std::atomic<const StandingFields*>& CurrentStandingFields() {
  static std::atomic<const StandingFields*> current = nullptr;
  return current;
}

void SetStandingFields(std::unique_ptr<const StandingFields> fields) {
  static std::mutex mutex;
  static std::vector<std::unique_ptr<const StandingFields>> kept;
  std::lock_guard lock(mutex);
  // The release store pairs with the acquire load in Write, so a record that sees the pointer also
  // sees the completed fields. The raw pointer is taken before ownership moves into `kept`.
  CurrentStandingFields().store(fields.get(), std::memory_order_release);
  kept.push_back(std::move(fields));
}

}  // namespace

SystemLogger::SystemLogger(std::shared_ptr<StructuredLogger> logger, Fields fields,
                           std::optional<Context> context,
                           std::optional<std::chrono::system_clock::time_point> time)
    : logger_(std::move(logger)) {
  // SetSorted would cope with any order; sorting first makes each insertion an append. Duplicate
  // keys collapse into one field.
  std::sort(fields.begin(), fields.end(),
            [](const Field& a, const Field& b) { return a.key < b.key; });
  Fields unique;
  unique.reserve(fields.size());
  for (Field& f : fields)
    SetSorted(unique, std::move(f));
  Adopt(std::make_shared<const Entry>(Entry{std::move(unique), std::move(context), time}));
}

SystemLogger::SystemLogger(std::shared_ptr<StructuredLogger> logger,
                           std::shared_ptr<const Entry> entry)
    : logger_(std::move(logger)) {
  Adopt(std::move(entry));
}

// Copies only the other handle's current entry, not the older ones it keeps alive.
SystemLogger::SystemLogger(const SystemLogger& other) : logger_(other.logger_) {
  Adopt(other.Owned());
}

SystemLogger& SystemLogger::operator=(const SystemLogger& other) {
  if (this != &other) {
    logger_ = other.logger_;
    Adopt(other.Owned());
  }
  return *this;
}

SystemLogger::~SystemLogger() = default;

void SystemLogger::Adopt(std::shared_ptr<const Entry> entry) {
  std::lock_guard lock(adopted_mutex_);
  // Adopting the current entry again changes nothing, so repeated calls with the same base do not
  // grow the list. Every constructor adopts an entry, so adopted_ is never empty afterwards, which
  // Owned and entry() rely on.
  if (!adopted_.empty() && adopted_.back() == entry)
    return;
  entry_.store(entry.get(), std::memory_order_release);
  adopted_.push_back(std::move(entry));
}

std::shared_ptr<const SystemLogger::Entry> SystemLogger::Owned() const {
  std::lock_guard lock(adopted_mutex_);
  return adopted_.back();
}

void SystemLogger::SetBase(const SystemLogger& from) {
  Adopt(from.Owned());
}

// Works on a copy of the entry and applies the fields in order, so a later value replaces an
// earlier one: "a"=1 followed by "a"=2 leaves one field with 2. Context and time carry over.
SystemLogger SystemLogger::Derive(Fields added) const {
  Entry entry = this->entry();
  for (Field& f : added)
    SetSorted(entry.fields, std::move(f));
  return SystemLogger(logger_, std::make_shared<const Entry>(std::move(entry)));
}

SystemLogger SystemLogger::WithField(std::string_view key, const FormatArg& value) const {
  return Derive({Field{std::string(key), ValueText(value)}});
}

SystemLogger SystemLogger::WithFields(
    std::initializer_list<std::pair<std::string_view, FormatArg>> fields) const {
  Fields added;
  added.reserve(fields.size());
  for (const auto& [key, value] : fields)
    added.push_back(Field{std::string(key), ValueText(value)});
  return Derive(std::move(added));
}

SystemLogger SystemLogger::WithError(const tools::Error& err) const {
  return Derive({Field{"error", err.Text()}});
}

SystemLogger SystemLogger::WithContext(const Context& ctx) const {
  Entry entry = this->entry();
  entry.context = ctx;
  return SystemLogger(logger_, std::make_shared<const Entry>(std::move(entry)));
}

SystemLogger SystemLogger::WithTime(std::chrono::system_clock::time_point time) const {
  Entry entry = this->entry();
  entry.time = time;
  return SystemLogger(logger_, std::make_shared<const Entry>(std::move(entry)));
}

Fields SystemLogger::fields() const {
  return entry().fields;
}

void SystemLogger::Log(Level level, std::string_view message) const {
  if (Enabled(level))
    Write(level, nullptr, message);
}

void SystemLogger::LogWithCtx(Level level, const Context& ctx, std::string_view message) const {
  if (Enabled(level))
    Write(level, &ctx, message);
}

void SystemLogger::Write(Level level, const Context* ctx, std::string_view message) const {
  const Entry& entry = this->entry();
  // A context passed with the call wins over the one stored in the entry.
  if (ctx == nullptr && entry.context)
    ctx = &*entry.context;
  // `fields` points at the entry's own list until a standing field differs; only then is the list
  // copied. Records that are already up to date avoid the copy.
  const Fields* fields = &entry.fields;
  Fields updated;
  // The owner test limits the standing fields to records of the logger they were set for;
  // StandardLogger, for one, has its own StructuredLogger.
  if (const StandingFields* standing = CurrentStandingFields().load(std::memory_order_acquire);
      standing && standing->owner == logger_.get()) {
    for (const Field& field : standing->fields) {
      auto it =
          std::lower_bound(fields->begin(), fields->end(), field.key,
                           [](const Field& f, const std::string& key) { return f.key < key; });
      // An entry derived while instanceID was 0 still holds "0". Once the standing value is 7, the
      // comparison fails, the list is copied and the record carries 7, while the entry itself is
      // unchanged.
      if (it != fields->end() && it->key == field.key && it->value == field.value)
        continue;
      if (fields != &updated) {
        updated = *fields;
        fields = &updated;
      }
      SetSorted(updated, field);
    }
  }
  Record record(logger_->formatter(), level, message,
                entry.time.value_or(std::chrono::system_clock::now()), *fields, ctx);
  logger_->Fire(record);
  // Applies to every way of logging at this level, including Log itself. A fatal record does not
  // end the process here; the Fatal forms call Exit after writing.
  if (level == Level::kPanic)
    Abort();
}

void SystemLogger::Exit() const {
  // Static destructors are skipped on purpose: other threads are still running.
  Flush();
  // _Exit need not write out stdio buffers, so they are flushed by hand.
  std::fflush(nullptr);
  std::_Exit(1);
}

void SystemLogger::Abort() const {
  Flush();
  std::fflush(nullptr);
  std::abort();
}

LogWriter SystemLogger::Writer() const {
  return LogWriter(*this, Level::kInfo);
}

LogWriter SystemLogger::WriterLevel(Level level) const {
  return LogWriter(*this, level);
}

// Splits at line feeds and carries an unfinished line over to the next call. "ab" followed by
// "c\nd" logs "abc" and keeps "d". An empty line becomes a record with an empty message.
void LogWriter::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    auto end = bytes.find('\n');
    if (end == std::string_view::npos) {
      pending_.append(bytes);
      return;
    }
    // A line contained whole in this call is logged straight from the input, without going through
    // pending_.
    if (pending_.empty()) {
      logger_.Log(level_, bytes.substr(0, end));
    } else {
      pending_.append(bytes.substr(0, end));
      logger_.Log(level_, pending_);
      pending_.clear();
    }
    bytes.remove_prefix(end + 1);
  }
}

LogWriter::~LogWriter() {
  if (!pending_.empty())
    logger_.Log(level_, pending_);
}

SystemLogger New() {
  auto text = std::make_shared<const TextFormatter>(
      TextFormatter::Keys{.time = "time", .level = "logLevel", .message = "message"},
      TextFormatter::TimeLayout::kDateTime);
  auto chain = std::make_shared<const WithUserId>(
      std::make_shared<const WithTraceId>(std::make_shared<const WithDatetime>(text)));
  // Threshold 4 lets levels 0 to 4 through, since Enabled accepts a level equal to the threshold.
  return SystemLogger(std::make_shared<StructuredLogger>(chain, 4));
}

SystemLogger& DefaultSystemLogger() {
  static SystemLogger logger = New();
  return logger;
}

// Reconfigures the one default StructuredLogger, so every handle sharing it is affected at once.
// The default handle's base entry is not replaced; the caller does that with SetBase if wanted.
SystemLogger NewSystemLogger(std::string_view service_name, std::uint64_t instance_id,
                             std::string_view version, std::uint32_t threshold,
                             const std::vector<std::shared_ptr<Output>>& outputs) {
  SystemLogger& base = DefaultSystemLogger();
  StructuredLogger& logger = base.logger();
  logger.SetThreshold(threshold);
  logger.ReplaceOutputs(outputs);
  SystemLogger entry = WithStandingFields(base, service_name, instance_id, version);
  auto standing = std::make_unique<StandingFields>();
  standing->owner = &logger;
  // The values are taken from the finished entry instead of the arguments, so they are already in
  // the text form that Write compares. Other fields of the base entry are left out and stay with
  // the handles that have them.
  for (const Field& field : entry.fields()) {
    if (field.key == "serviceName" || field.key == "serviceVersion" || field.key == "instanceID")
      standing->fields.push_back(field);
  }
  SetStandingFields(std::move(standing));
  return entry;
}

void DefaultSystemLoggerInit(const std::string& path, const std::string& service,
                             std::uint32_t threshold) {
  // The null function becomes an empty MoreOutputs, which InstallSystemLogger skips.
  InstallSystemLogger(path, service, threshold, 0, nullptr);
}

void InstallSystemLogger(const std::string& path, const std::string& service,
                         std::uint32_t threshold, std::uint64_t instance_id,
                         const MoreOutputs& more) {
  const std::string version = GetVersion();
  // Built before the outputs because they take it when they are created. It therefore gets the new
  // service, instance and version values explicitly instead of from the base entry, which is
  // replaced only at the end.
  NoticeFormatter notice =
      WarningsLike(WithStandingFields(DefaultSystemLogger(), service, instance_id, version));
  std::vector<std::shared_ptr<Output>> outputs{NewRotatingFileHook(path, notice),
                                               NewStdOutHook(notice)};
  if (more) {
    for (auto& output : more(notice))
      outputs.push_back(std::move(output));
  }
  SystemLogger entry = NewSystemLogger(service, instance_id, version, threshold, outputs);
  // The entry was derived from the default logger, so it belongs to the same StructuredLogger, as
  // SetBase requires.
  DefaultSystemLogger().SetBase(entry);
}

// Uses a StructuredLogger of its own, so NewSystemLogger changes neither its threshold nor its
// outputs. The output is added inside the static initialiser, before any caller can get the
// handle.
SystemLogger& StandardLogger() {
  static SystemLogger logger = [] {
    auto text = std::make_shared<const TextFormatter>(TextFormatter::Keys{},
                                                      TextFormatter::TimeLayout::kRfc3339);
    auto structured = std::make_shared<StructuredLogger>(text, 4);
    structured->AddOutput(std::make_shared<FileDescriptorHook>(STDERR_FILENO, "stderr"));
    return SystemLogger(structured);
  }();
  return logger;
}

}  // namespace tools::logging
