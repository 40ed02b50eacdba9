// awscli as the independent witness of what landed in the test store: commands run through the
// same signature-checking front as the service's own client.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace file_storage::testing {

inline std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

inline std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and error together
};

inline CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr)
    return result;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    result.output.append(buffer, n);
  result.status = ::pclose(pipe);
  return result;
}

// `aws <args>` against the store at endpoint (host:port, plain HTTP).
inline CommandResult Aws(const std::string& endpoint, const std::string& access_key,
                         const std::string& secret_key, const std::string& args) {
  return RunCommand("AWS_ACCESS_KEY_ID=" + ShellQuote(access_key) +
                    " AWS_SECRET_ACCESS_KEY=" + ShellQuote(secret_key) +
                    " AWS_DEFAULT_REGION=us-east-1 AWS_EC2_METADATA_DISABLED=true aws "
                    "--endpoint-url " +
                    ShellQuote("http://" + endpoint) + " " + args);
}

}  // namespace file_storage::testing
