// The logging interface of the messaging components, with the default logger (the structured
// logger's process-wide instance on standard error) and adapters.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tools/core/context.hpp"
#include "tools/core/format.hpp"
#include "tools/logging/level.hpp"
#include "tools/logging/system_logger.hpp"

namespace tools::rabbitmq {

// Six operations, each with a context first: the f forms format printf-style, the ln forms
// join their arguments with single spaces. A record above the threshold is not formatted.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool Enabled(logging::Level level) const = 0;
  virtual void Write(logging::Level level, const Context& ctx, std::string_view message) const = 0;

  template <class... A>
  void ErrorfWithCtx(const Context& ctx, std::string_view fmt, const A&... args) const {
    Logf(logging::Level::kError, ctx, fmt, args...);
  }
  template <class... A>
  void InfofWithCtx(const Context& ctx, std::string_view fmt, const A&... args) const {
    Logf(logging::Level::kInfo, ctx, fmt, args...);
  }
  template <class... A>
  void InfolnWithCtx(const Context& ctx, const A&... args) const {
    Logln(logging::Level::kInfo, ctx, args...);
  }
  template <class... A>
  void TracefWithCtx(const Context& ctx, std::string_view fmt, const A&... args) const {
    Logf(logging::Level::kTrace, ctx, fmt, args...);
  }
  template <class... A>
  void WarningfWithCtx(const Context& ctx, std::string_view fmt, const A&... args) const {
    Logf(logging::Level::kWarning, ctx, fmt, args...);
  }
  template <class... A>
  void WarninglnWithCtx(const Context& ctx, const A&... args) const {
    Logln(logging::Level::kWarning, ctx, args...);
  }

 private:
  template <class... A>
  void Logf(logging::Level level, const Context& ctx, std::string_view fmt,
            const A&... args) const {
    if (Enabled(level))
      Write(level, ctx, Format(fmt, args...));
  }
  template <class... A>
  void Logln(logging::Level level, const Context& ctx, const A&... args) const {
    if (Enabled(level))
      Write(level, ctx, JoinValues(args...));
  }
};

// Writes through a system logger entry (the service passes DefaultSystemLogger), so records
// carry the standing fields and the trace of their context.
class SystemLoggerAdapter final : public Logger {
 public:
  explicit SystemLoggerAdapter(logging::SystemLogger logger) : logger_(std::move(logger)) {}
  bool Enabled(logging::Level level) const override { return logger_.Enabled(level); }
  void Write(logging::Level level, const Context& ctx, std::string_view message) const override {
    logger_.LogWithCtx(level, ctx, message);
  }

 private:
  logging::SystemLogger logger_;
};

// The structured logger's process-wide default instance: standard error, threshold info.
std::shared_ptr<const Logger> DefaultLogger();
// Writes nothing.
std::shared_ptr<const Logger> NopLogger();

// What a publisher's per-message line is made of.
struct LogParams {
  std::string ExchangeName;
  std::string Key;
};

struct LoggerConfig {
  std::shared_ptr<const Logger> logger;
  // Renders the per-message line; empty: "{<exchange> <key>}".
  std::function<std::string(const LogParams&)> formatter;
};

}  // namespace tools::rabbitmq
