// awscli against the test store (through the same signature-checking front as our client): the
// independent witness of what landed in a bucket.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

namespace file_storage::testing {

// Runs awscli through the shell and turns its answers into values a test can compare. AwsCli holds
// the endpoint and keys, and its methods build an argument string that goes through Run to
// RunCommand, which starts the process and gathers its output and status. Failures of the
// downloading and listing methods are recorded as gtest expectations, so these are meant to be
// called from a running test. Nothing is kept between calls, and each one starts a new awscli
// process.
inline std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Inside single quotes the shell takes everything literally except the quote itself, so that one
// is closed, escaped and reopened: it's becomes 'it'\''s'.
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
  // Stays -1 when no shell could be started; otherwise it is the raw wait status of pclose, not
  // the exit code, so compare it with 0.
  int status = -1;
  std::string output;  // standard output and error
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

class AwsCli {
 public:
  AwsCli(std::string endpoint, std::string access_key, std::string secret_key)
      : endpoint_(std::move(endpoint)),
        access_key_(std::move(access_key)),
        secret_key_(std::move(secret_key)) {}

  // Runs `aws <args>` (with another secret key when one is given).
  CommandResult Run(const std::string& args, const std::string& secret = "") const {
    return RunCommand(
        "AWS_ACCESS_KEY_ID=" + ShellQuote(access_key_) +
        " AWS_SECRET_ACCESS_KEY=" + ShellQuote(secret.empty() ? secret_key_ : secret) +
        " AWS_DEFAULT_REGION=us-east-1 AWS_EC2_METADATA_DISABLED=true aws --endpoint-url " +
        ShellQuote("http://" + endpoint_) + " " + args);
  }

  // Every object of the bucket as awscli downloads it, by key (one awscli run for all).
  std::map<std::string, std::string> Download(const std::string& bucket) const {
    const std::filesystem::path dir =
        std::filesystem::path(::testing::TempDir()) / ("aws-" + bucket);
    // The arguments reach the shell as they stand, so each caller quotes what needs it.
    const CommandResult got =
        Run("s3 cp --recursive --only-show-errors s3://" + bucket + " " + ShellQuote(dir));
    EXPECT_EQ(got.status, 0) << got.output;
    std::map<std::string, std::string> objects;
    if (std::filesystem::exists(dir)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file())
          continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        // The path below the directory is the object's key again, slashes included.
        objects[std::filesystem::relative(entry.path(), dir).string()] = content.str();
      }
    }
    // Leftover files would show up as objects in the next download of the same bucket.
    std::filesystem::remove_all(dir);
    return objects;
  }

  std::set<std::string> Keys(const std::string& bucket) const {
    const CommandResult listed =
        Run("s3api list-objects-v2 --bucket " + bucket + " --query 'Contents[].Key' --output json");
    EXPECT_EQ(listed.status, 0) << listed.output;
    std::set<std::string> keys;
    // Without exceptions, unparsable output gives a value that is no array; an empty bucket prints
    // null. Both yield an empty set.
    const auto json = nlohmann::json::parse(listed.output, nullptr, false);
    if (json.is_array()) {
      for (const auto& key : json)
        keys.insert(key.get<std::string>());
    }
    return keys;
  }

  int MultipartUploads(const std::string& bucket) const {
    // With no open uploads the field is absent, and length() of null would be an error.
    const CommandResult listed = Run("s3api list-multipart-uploads --bucket " + bucket +
                                     " --query 'length(Uploads || `[]`)' --output json");
    EXPECT_EQ(listed.status, 0) << listed.output;
    return std::atoi(listed.output.c_str());
  }

  bool BucketExists(const std::string& bucket) const {
    return Run("s3api head-bucket --bucket " + ShellQuote(bucket)).status == 0;
  }

 private:
  std::string endpoint_;
  std::string access_key_;
  std::string secret_key_;
};

}  // namespace file_storage::testing
