// What both unpacking back ends read from an archive's entries and count against the archive
// limits: an entry's directory flag and permission bits, and the budget of an unpack.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "src/repository/file_repo.hpp"

namespace file_storage::repository {

// What the archive records about an entry: directory flag and the permission bits to keep.
struct EntryMode {
  bool is_dir = false;
  mode_t perm = 0;
};

inline EntryMode ModeOf(zip_t* archive, zip_uint64_t index, std::string_view name) {
  EntryMode mode;
  mode.is_dir = !name.empty() && name.back() == '/';
  zip_uint8_t opsys = ZIP_OPSYS_DOS;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0)
    attributes = 0;
  if (opsys == ZIP_OPSYS_UNIX) {
    const mode_t unix_mode = attributes >> 16;
    mode.is_dir = mode.is_dir || S_ISDIR(unix_mode);
    mode.perm = unix_mode & 0777;
  } else {
    constexpr zip_uint32_t kMsdosDir = 0x10, kMsdosReadOnly = 0x01;
    mode.is_dir = mode.is_dir || (attributes & kMsdosDir) != 0;
    mode.perm = (attributes & kMsdosReadOnly) != 0 ? 0444 : 0666;
  }
  // Set-id and sticky bits never survive, and the service must be able to rewrite and remove
  // what it unpacked.
  mode.perm |= 0600;
  return mode;
}

// Counts the bytes an unpack writes against its limits. Sizes recorded in the archive can lie,
// so the bytes are counted as they are written, not as declared.
class UnpackBudget {
 public:
  UnpackBudget(const ArchiveLimits& limits, std::int64_t archive_size) : limits_(limits) {
    if (limits.max_ratio > 0)
      ratio_cap_ = archive_size > std::numeric_limits<std::int64_t>::max() / limits.max_ratio
                       ? std::numeric_limits<std::int64_t>::max()
                       : std::max<std::int64_t>(archive_size, 0) * limits.max_ratio;
  }

  // The archive as its central directory describes it: the number of entries and the sizes
  // they declare, checked before anything is written.
  tools::Status CheckDeclared(zip_t* archive, zip_int64_t entries) const {
    if (limits_.max_entries > 0 && entries > limits_.max_entries)
      return Refused("archive has more than " + std::to_string(limits_.max_entries) + " entries");
    std::int64_t declared = 0;
    for (zip_int64_t i = 0; i < entries; ++i) {
      zip_stat_t st;
      if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) == 0 &&
          (st.valid & ZIP_STAT_SIZE) != 0)
        declared =
            st.size > static_cast<zip_uint64_t>(std::numeric_limits<std::int64_t>::max() - declared)
                ? std::numeric_limits<std::int64_t>::max()
                : declared + static_cast<std::int64_t>(st.size);
    }
    return CheckTotal(declared);
  }

  // An entry at `below` (its cleaned path below the target, empty for the target itself).
  tools::Status CheckDepth(std::string_view below, std::string_view name) const {
    if (limits_.max_depth <= 0 || below.empty())
      return tools::Ok();
    const auto depth = static_cast<std::int64_t>(std::count(below.begin(), below.end(), '/')) + 1;
    if (depth > limits_.max_depth)
      return Refused("archive entry " + std::string(name) + " lies more than " +
                     std::to_string(limits_.max_depth) + " levels deep");
    return tools::Ok();
  }

  // Counts `bytes` about to be written.
  tools::Status Add(std::int64_t bytes) {
    written_ += bytes;
    return CheckTotal(written_);
  }

 private:
  static tools::Error Refused(std::string what) {
    return tools::Error(what, std::make_shared<ArchiveLimitDetail>(what));
  }

  tools::Status CheckTotal(std::int64_t total) const {
    if (limits_.max_unpacked_size > 0 && total > limits_.max_unpacked_size)
      return Refused("archive unpacks to more than " + std::to_string(limits_.max_unpacked_size) +
                     " bytes");
    if (total > ratio_cap_)
      return Refused("archive unpacks to more than " + std::to_string(limits_.max_ratio) +
                     " times its own size");
    return tools::Ok();
  }

  ArchiveLimits limits_;
  std::int64_t ratio_cap_ = std::numeric_limits<std::int64_t>::max();
  std::int64_t written_ = 0;
};

}  // namespace file_storage::repository
