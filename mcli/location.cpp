/*
 * Splits an argument into alias, bucket and prefix, or takes it as a local path. ParseLocation
 * decides by the first element and the defined aliases, and leaves store locations to ParseRemote.
 */
#include "mcli/location.hpp"

namespace mcli {

tools::Result<Location> ParseRemote(std::string_view arg, const ConfigStore& store) {
  Location location;
  location.remote = true;
  location.text = std::string(arg);
  // "s3/data//a/b/" gives alias "s3", bucket "data" and prefix "a/b". Without a slash the whole
  // argument is the alias, and the bucket check fails.
  const std::size_t slash = arg.find('/');
  location.alias = std::string(arg.substr(0, slash));
  if (tools::Status valid = CheckAliasName(location.alias); !valid)
    return tools::Wrap(valid.error(), std::string(arg) + " is not ALIAS/BUCKET");
  if (!store.Has(location.alias)) {
    // Has only says no; Get is asked again for the reason, which may be a damaged file.
    auto missing = store.Get(location.alias);
    return missing.ok() ? tools::Error("alias " + location.alias + " is not defined")
                        : missing.error();
  }
  std::string_view rest = slash == std::string_view::npos ? "" : arg.substr(slash + 1);
  const std::size_t bucket_end = rest.find('/');
  location.bucket = std::string(rest.substr(0, bucket_end));
  if (location.bucket.empty())
    return tools::Error(std::string(arg) + " names no bucket: use ALIAS/BUCKET");
  if (bucket_end != std::string_view::npos) {
    std::string_view prefix = rest.substr(bucket_end + 1);
    while (prefix.starts_with('/'))
      prefix.remove_prefix(1);
    while (prefix.ends_with('/'))
      prefix.remove_suffix(1);
    location.prefix = std::string(prefix);
  }
  return location;
}

tools::Result<Location> ParseLocation(std::string_view arg, const ConfigStore& store) {
  const std::string_view first = arg.substr(0, arg.find('/'));
  // Dots are valid in alias names, so "." and ".." are ruled out here to keep relative paths
  // local.
  if (!first.empty() && first != "." && first != ".." && CheckAliasName(first).ok() &&
      store.Has(std::string(first)))
    return ParseRemote(arg, store);
  Location location;
  location.text = std::string(arg);
  location.path = std::string(arg);
  return location;
}

}  // namespace mcli
