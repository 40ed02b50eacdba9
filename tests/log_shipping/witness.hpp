// Runs tests/log_shipping/logs_witness.py, an independent reader of the log exchange (Python
// pika), against the test broker (FS_TEST_AMQP_URL).
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/harness/json_lines.hpp"

namespace tools::logging::broker::testing {

using WitnessRun = file_storage::testing::JsonLinesRun;

// Runs the witness on `queue` with `args` (see the script).
inline WitnessRun Witness(const std::string& queue, const std::vector<std::string>& args) {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  std::string cmd = "/usr/bin/python3 " + env("FS_SOURCE_DIR") +
                    "/tests/log_shipping/logs_witness.py '" + env("FS_TEST_AMQP_URL") + "' '" +
                    queue + "'";
  for (const auto& arg : args)
    cmd += " '" + arg + "'";
  return file_storage::testing::RunJsonLines(cmd);
}

}  // namespace tools::logging::broker::testing
