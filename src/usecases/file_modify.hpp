// Serving-time changes of a file: a directory (or file) packed into a zip archive on request, and
// the map bundle with its API-key placeholder replaced by the configured key.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/repository/file_repo.hpp"
#include "src/services/multi_dir_fs.hpp"
#include "tools/core/error.hpp"
#include "tools/http/file_response.hpp"

namespace file_storage::usecases {

// The file-serving request. FilePath is the captured route path (it begins with "/"); Fs and
// FileWrapper are the route's file system and the file opened in it.
struct RequestModifyFile {
  bool Zip = false;
  std::string FilePath;
  std::string BucketName;
  const services::FileSystem* Fs = nullptr;
  const services::HttpFileWrapper* FileWrapper = nullptr;
};

// What to serve instead of the file: no content means the file unchanged. Status is meaningful
// only together with an error.
struct ModifiedFile {
  std::unique_ptr<tools::http::Content> Content;
  int Status = 200;
  std::optional<tools::Error> Error;
};

// Whether ModifyFile replaces the content of the file at file_path (an archive, a rewritten
// bundle): work that takes time in proportion to the files involved.
bool ModifiesContent(std::string_view file_path, bool zip);

class FileModifier {
 public:
  // Archives are built in unnamed temporary files in the service's temporary directory below
  // storage_root, so they vanish when the response closes them, however it ends.
  FileModifier(std::shared_ptr<const repository::FileRepo> file_repo, std::string storage_root,
               std::string yandex_maps_api_key);

  ModifiedFile ModifyFile(const RequestModifyFile& req) const;

 private:
  ModifiedFile Zip(const RequestModifyFile& req) const;
  ModifiedFile RewriteBundle(const RequestModifyFile& req) const;

  std::shared_ptr<const repository::FileRepo> file_repo_;
  std::string storage_root_;
  std::string yandex_maps_api_key_;
};

}  // namespace file_storage::usecases
