// Zip archives of the file-system back end: unpacking a stored archive into a directory object
// (fs_unpack.cpp) and packing a directory tree into an archive file (fs_pack.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/repository/confined_dir.hpp"
#include "src/repository/file_repo.hpp"
#include "tools/core/context.hpp"

namespace file_storage::repository {

// The cleaned target of an archive entry: target joined with the entry's name. Refuses a name
// that is absolute or whose target is neither `target` itself nor below it.
tools::Result<std::string> SanitizeArchivePath(std::string_view target,
                                               std::string_view entry_name);

// Unpacks the archive (of `size` bytes) into the directory root + target_rel, made even for an
// archive without entries, entry by entry in central-directory order, and closes the archive in
// every case. Returns the bytes of all unpacked files. An archive past one of `limits` fails,
// its error marked with ArchiveLimitDetail; what was written before stays.
tools::Result<std::int64_t> UnpackZipBeneath(const tools::Context& ctx, const ConfinedDir& root,
                                             std::string_view target_rel, File& archive,
                                             std::int64_t size, const ArchiveLimits& limits);

// Packs the files of the tree at dir + rel (depth first, names in lexical order, symbolic links
// not followed into) with deflate and zero date and time fields into the empty file archive_fd,
// open for reading and writing. Entry names are relative to the start; a start that is a file is
// packed under its own name. `excluded`, a path relative to dir, is left out with everything
// below it.
tools::Status ZipTreeBeneath(const tools::Context& ctx, const ConfinedDir& dir,
                             std::string_view rel, int archive_fd, std::string_view excluded = {});

}  // namespace file_storage::repository
