// The sub-commands; each returns the process's exit status (fatal failures end the process
// themselves).
#pragma once

#include <chrono>
#include <string_view>

#include "src/config/config.hpp"

namespace file_storage::cmd {

// The name the service logs under ("serviceName") and ships its records with.
inline constexpr const char* kServiceName = "file-storage";

// Writes "Version: <program version>\n" to standard output.
int Version();

// Writes the environment prefix, the default configuration path and the loaded configuration
// in `format` ("env", "yaml", anything else JSON) to standard output.
int Echo(const config::Settings& settings, std::string_view format);

struct RunFlags {
  bool migrate = false;
  bool force = false;
};

struct RunLimits {
  // The whole stop sequence, counted from the end of serving.
  std::chrono::nanoseconds stop = std::chrono::seconds(15);
};

// The time-out of each stop hook registered by the run sequence.
inline constexpr std::chrono::seconds kStopHookTimeout{10};

// Builds and starts the service and serves until SIGINT/SIGTERM or the first failing service
// task, then stops it in order, waits for the service tasks and destroys the components in
// reverse order. Returns 0 after an orderly stop; start-up and stop failures are fatal records
// (status 1). A stop hook that ran out of its time may still use any component: the process
// then ends with status 0 at once, its log flushed, without destroying them.
int Run(const config::Settings& settings, const RunFlags& flags, const RunLimits& limits = {});

}  // namespace file_storage::cmd
