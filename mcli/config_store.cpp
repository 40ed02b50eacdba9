/*
 * Finds the configuration directory, checks aliases and keeps them in a JSON file. Load parses the
 * whole file into a map sorted by name; Get and Has look names up in it, while Set changes one
 * entry and writes the whole map back. Nothing is cached, so each call sees the file as it is on
 * disk at that moment. Set checks the name and the URL before it touches the file, so an alias it
 * stores can later be turned into client options.
 */
#include "mcli/config_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "tools/core/fd_io.hpp"
#include "tools/core/unique_fd.hpp"

namespace mcli {
namespace {

// Set writes this number but Load does not read it, so raising it alone does not make older files
// fail.
constexpr int kFormatVersion = 1;

}  // namespace

tools::Result<std::string> ConfigDir(std::string_view flag) {
  if (!flag.empty())
    return std::string(flag);
  // An empty variable counts as unset, like an empty flag; taken as it is, it would give the path
  // "/config.json".
  if (const char* dir = std::getenv(kConfigDirVariable); dir != nullptr && *dir != '\0')
    return std::string(dir);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0')
    return tools::Error(std::string("no configuration directory: HOME is not set (use "
                                    "--config-dir or ") +
                        kConfigDirVariable + ")");
  return std::string(home) + "/.mcli";
}

tools::Status CheckAliasName(std::string_view name) {
  if (name.empty())
    return tools::Error("alias name is empty");
  for (char c : name) {
    // Plain ASCII ranges keep the answer independent of the locale. A slash must stay out, since a
    // location argument ends its alias at the first one.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!allowed)
      return tools::Error("alias name " + std::string(name) +
                          " may hold only letters, digits, '-', '_' and '.'");
  }
  return tools::Ok();
}

tools::Result<file_storage::s3::ClientOptions> ClientOptionsFor(const Alias& alias) {
  std::string_view url = alias.url;
  file_storage::s3::ClientOptions options;
  if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else if (url.starts_with("https://")) {
    url.remove_prefix(8);
    options.transport.use_ssl = true;
  } else {
    return tools::Error("URL " + alias.url + " must begin with http:// or https://");
  }
  if (url.ends_with("/"))
    url.remove_suffix(1);
  if (url.empty() || url.find_first_of("/?#@") != std::string_view::npos)
    return tools::Error("URL " + alias.url + " must name a host and port only");
  options.transport.endpoint = std::string(url);
  options.transport.credentials.access_key = alias.access_key;
  options.transport.credentials.secret_key = alias.secret_key;
  return options;
}

tools::Result<std::map<std::string, Alias>> ConfigStore::Load() const {
  std::map<std::string, Alias> aliases;
  tools::UniqueFd fd(::open(path().c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // No file yet means no aliases, which lets the first Set start from an empty map. Any other
    // failure is an error, so Set does not overwrite a file it could not read.
    if (errno == ENOENT)
      return aliases;
    return tools::Error::FromErrno(errno, "open", path());
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = tools::RetryOnEintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n < 0)
      return tools::Error::FromErrno(errno, "read", path());
    if (n == 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Bad syntax, a missing key and a value of the wrong type all throw from this family, so they
  // end in the same error. An empty file counts as damaged too.
  try {
    const nlohmann::json doc = nlohmann::json::parse(text);
    for (const auto& [name, entry] : doc.at("aliases").items()) {
      aliases[name] =
          Alias{entry.at("url").get<std::string>(), entry.at("accessKey").get<std::string>(),
                entry.at("secretKey").get<std::string>()};
    }
  } catch (const nlohmann::json::exception& e) {
    return tools::Error("configuration file " + path() + " is damaged: " + e.what());
  }
  return aliases;
}

tools::Status ConfigStore::Set(const std::string& name, const Alias& alias) const {
  if (tools::Status valid = CheckAliasName(name); !valid)
    return valid;
  if (auto options = ClientOptionsFor(alias); !options.ok())
    return options.error();
  // The other aliases must be carried over, because the file is replaced as a whole.
  auto aliases = Load();
  if (!aliases.ok())
    return aliases.error();
  (*aliases)[name] = alias;

  // The ordered type keeps insertion order, so "version" comes first in the file.
  nlohmann::ordered_json doc;
  doc["version"] = kFormatVersion;
  doc["aliases"] = nlohmann::ordered_json::object();
  for (const auto& [alias_name, entry] : *aliases) {
    doc["aliases"][alias_name] = {
        {"url", entry.url}, {"accessKey", entry.access_key}, {"secretKey", entry.secret_key}};
  }
  const std::string text = doc.dump(2) + "\n";

  // Makes the last directory of the path only, so its parent must exist. A directory already there
  // keeps its permissions.
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
    return tools::Error::FromErrno(errno, "mkdir", dir_);
  // Written beside the file and renamed over it: a reader never sees half a file, and the file
  // is never, not even for a moment, readable by others.
  const std::string temporary = path() + ".tmp-" + std::to_string(::getpid());
  {
    tools::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid())
      return tools::Error::FromErrno(errno, "open", temporary);
    // Each step runs only if the one before it succeeded, so the first error is the one returned.
    // The sync comes before the rename so that a crash cannot leave the final name on contents
    // that never reached the disk.
    tools::Status written = tools::WriteAll(fd.get(), text, temporary);
    if (written && ::fchmod(fd.get(), 0600) != 0)
      written = tools::Error::FromErrno(errno, "chmod", temporary);
    if (written && ::fsync(fd.get()) != 0)
      written = tools::Error::FromErrno(errno, "fsync", temporary);
    if (!written) {
      ::unlink(temporary.c_str());
      return written;
    }
  }
  if (::rename(temporary.c_str(), path().c_str()) != 0) {
    // Saved first, because unlink may change errno.
    const int code = errno;
    ::unlink(temporary.c_str());
    return tools::Error::FromErrno(code, "rename", path());
  }
  return tools::Ok();
}

tools::Result<Alias> ConfigStore::Get(const std::string& name) const {
  auto aliases = Load();
  if (!aliases.ok())
    return aliases.error();
  const auto found = aliases->find(name);
  if (found == aliases->end())
    return tools::Error("alias " + name + " is not defined (mcli alias set " + name +
                        " URL ACCESS_KEY SECRET_KEY)");
  return found->second;
}

bool ConfigStore::Has(const std::string& name) const {
  auto aliases = Load();
  return aliases.ok() && aliases->contains(name);
}

}  // namespace mcli
