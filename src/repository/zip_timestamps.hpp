// The zip archives the service packs carry no modification times: the date and time fields of
// every header are zero. libzip cannot write that date, so finished archives are patched.
#pragma once

#include "tools/core/error.hpp"

namespace file_storage::repository {

// Clears the date and time fields of every central and local header of the finished archive in
// archive_fd (open for reading and writing). Only the central directory is read into memory.
tools::Status ZeroTimestamps(int archive_fd);

}  // namespace file_storage::repository
