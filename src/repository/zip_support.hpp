// What the zip units of the file-system back end share (fs_unpack.cpp, fs_pack.cpp): libzip's
// errors as the service's errors, the archive handle and entry-name helpers.
#pragma once

#include <zip.h>

#include <memory>
#include <string>
#include <string_view>

#include "tools/core/error.hpp"

namespace file_storage::repository::zip_support {

inline tools::Error ZipError(zip_error_t* error) {
  return tools::Error(zip_error_strerror(error));
}

inline tools::Error ZipError(zip_t* archive) {
  return ZipError(zip_get_error(archive));
}

// An archive that was not closed is discarded: nothing more is written.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;

}  // namespace file_storage::repository::zip_support
