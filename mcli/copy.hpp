// Recursive copies between a local folder and a bucket (or a folder in it), one object at a time
// and streamed both ways, so memory stays bounded whatever the sizes. Relative paths are kept
// and what is at the destination is replaced.
#pragma once

#include <string>
#include <string_view>

#include "mcli/report.hpp"
#include "src/s3/client.hpp"
#include "tools/core/context.hpp"
#include "tools/core/error.hpp"

namespace mcli {

// Every regular file below `folder` becomes the object `prefix/<relative path>`. Symbolic links
// and special files are skipped (reported), never followed.
tools::Status CopyUp(const tools::Context& ctx, const file_storage::s3::Client& client,
                     const std::string& folder, const std::string& bucket,
                     const std::string& prefix, Report& report);

// Every object under `prefix/` becomes the file `folder/<key less the prefix>`; missing folders
// are made. A key that would lead outside `folder` (an absolute key, a ".." or "." element, an
// empty element) fails the copy before anything is written for it, and nothing is ever written
// through a symbolic link. Each file appears whole or not at all, and the copy is flushed to
// disk before it reports success.
tools::Status CopyDown(const tools::Context& ctx, const file_storage::s3::Client& client,
                       const std::string& bucket, const std::string& prefix,
                       const std::string& folder, Report& report);

// The key less the listing prefix, checked as above; the error names the key.
tools::Result<std::string> LocalRelativePath(std::string_view key, std::string_view prefix);

}  // namespace mcli
