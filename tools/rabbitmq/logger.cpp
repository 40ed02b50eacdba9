/*
 * Supplies the two shared loggers, each built once on first use; function-local statics make that
 * initialization thread-safe.
 */
#include "tools/rabbitmq/logger.hpp"

namespace tools::rabbitmq {
namespace {

class NoLogger final : public Logger {
 public:
  // Answering false makes the logging templates skip formatting as well.
  bool Enabled(logging::Level) const override { return false; }
  void Write(logging::Level, const Context&, std::string_view) const override {}
};

}  // namespace

std::shared_ptr<const Logger> DefaultLogger() {
  static const auto logger = std::make_shared<const SystemLoggerAdapter>(logging::StandardLogger());
  return logger;
}

std::shared_ptr<const Logger> NopLogger() {
  static const auto logger = std::make_shared<const NoLogger>();
  return logger;
}

}  // namespace tools::rabbitmq
