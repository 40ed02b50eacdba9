// Objects that processes which ended left half made: each one a pending note or mark names is
// removed unless its record was committed (see FileRepo::RecoverInterrupted).
#pragma once

#include "src/repository/file_repo.hpp"
#include "src/repository/metadata_repo.hpp"
#include "tools/core/context.hpp"
#include "tools/core/error.hpp"

namespace file_storage::jobs {

// Logs a warning for every object it removes.
tools::Status RecoverInterruptedWrites(const tools::Context& ctx, const repository::FileRepo& files,
                                       repository::MetadataRepo& metadata);

}  // namespace file_storage::jobs
