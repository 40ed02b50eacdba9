// A read-only file system over an ordered list of root directories: a name is looked up below
// each root in turn and the first hit wins. Names never reach outside a root, neither through
// ".." nor through symbolic links.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/repository/confined_dir.hpp"
#include "src/repository/file_repo.hpp"
#include "tools/core/error.hpp"

namespace file_storage::services {

// One open file or directory; closed on destruction.
class OpenFile {
 public:
  OpenFile(repository::UniqueFd fd, std::string name)
      : fd_(std::move(fd)), name_(std::move(name)) {}

  int fd() const { return fd_.get(); }
  // Name (last path element), size, kind and modification time.
  tools::Result<repository::FileInfo> Stat() const;
  // The whole content of a regular file.
  tools::Result<std::string> ReadAll() const;

 private:
  repository::UniqueFd fd_;
  std::string name_;
};

// An open file and the root directory under which it was found.
struct HttpFileWrapper {
  std::unique_ptr<OpenFile> File;
  std::string RootDir;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual tools::Result<HttpFileWrapper> Open(std::string_view name) const = 0;
};

class MultiDirFS final : public FileSystem {
 public:
  explicit MultiDirFS(std::vector<std::string> roots);

  // Looks the slash-separated name up below each root in order. With no roots configured the
  // process stops: that is a wiring fault.
  tools::Result<HttpFileWrapper> Open(std::string_view name) const override;

  const std::vector<std::string>& Fs() const { return fs_; }

 private:
  std::vector<std::string> fs_;
  std::vector<repository::ConfinedDir> roots_;
};

}  // namespace file_storage::services
