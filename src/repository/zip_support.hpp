// What the zip units of the back ends share: libzip's errors as the service's errors, the
// archive handle and its opening for reading, and entry-name helpers.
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

inline tools::Error ZipError(zip_file_t* file) {
  return ZipError(zip_file_get_error(file));
}

// The error a libzip call filled in, as the service's error; the record is released.
inline tools::Error TakeZipError(zip_error_t* error) {
  tools::Error err = ZipError(error);
  zip_error_fini(error);
  return err;
}

// An archive that was not closed is discarded: nothing more is written.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

// Opens an archive for reading from the source that `make_source(zip_error_t*)` creates (null
// with the error filled in when it cannot). The archive owns the source once open; a source
// whose archive does not open is freed.
template <class MakeSource>
tools::Result<ZipArchive> OpenForReading(MakeSource make_source) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = make_source(&error);
  if (source == nullptr)
    return TakeZipError(&error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    return TakeZipError(&error);
  }
  zip_error_fini(&error);
  return ZipArchive(archive);
}

}  // namespace file_storage::repository::zip_support
