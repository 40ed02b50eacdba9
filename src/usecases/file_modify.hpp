// Serving-time changes of a download: a directory (or file) packed into a zip archive on
// request, and the map bundle with its API-key placeholder replaced by the configured key.
// Implemented by Downloads::ModifyFile (download.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/repository/file_repo.hpp"

namespace file_storage::usecases {

struct DownloadObject;

// The input of ModifyFile. FilePath is the path the download asked for.
struct RequestModifyFile {
  bool Zip = false;
  std::string FilePath;
  const DownloadObject* Object = nullptr;  // what Downloads::Find found for FilePath
};

// What to serve instead of the object as it is; neither set means the object unchanged.
struct ModifiedFile {
  std::optional<repository::ScratchFile> Archive;  // the packed tree, gone once closed
  std::optional<std::string> Text;                 // the rewritten bundle
};

// Whether ModifyFile replaces the content of the object at file_path (an archive, a rewritten
// bundle): work that takes time in proportion to the files involved.
bool ModifiesContent(std::string_view file_path, bool zip);

}  // namespace file_storage::usecases
