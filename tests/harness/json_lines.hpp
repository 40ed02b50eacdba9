// Runs an independent client script through the shell and keeps the JSON object it prints on
// each line of its standard output.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace file_storage::testing {

struct JsonLinesRun {
  int status = -1;  // exit status, -1 when killed by a signal
  std::vector<nlohmann::json> lines;
};

inline JsonLinesRun RunJsonLines(const std::string& command) {
  JsonLinesRun run;
  FILE* p = ::popen(command.c_str(), "r");
  std::string line;
  for (int c = std::fgetc(p); c != EOF; c = std::fgetc(p)) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    run.lines.push_back(nlohmann::json::parse(line, nullptr, false));
    line.clear();
  }
  const int status = ::pclose(p);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace file_storage::testing
