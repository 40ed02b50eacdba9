// The service's own temporary directory <root>/.tmp, shared by every instance on one storage
// root. Each process writes in an area of its own, .tmp/<id>/, and holds an exclusive lock on
// .tmp/<id>.lock while the area is in use; the kernel drops the lock with the process however it
// ends. An area whose lock can be taken belongs to nobody: the start-up recovery removes it,
// together with the objects its pending notes name whose records never committed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/repository/confined_dir.hpp"
#include "src/repository/file_repo.hpp"

namespace file_storage::repository {

// The temporary directory directly under the root. Uploads are written here and renamed into
// place, so it shares the buckets' file system; its dot name can never be a bucket.
inline constexpr std::string_view kTemporaryDirName = ".tmp";

// Creates <root>/.tmp, readable by the service only, when it is missing, and opens it (O_PATH).
tools::Result<UniqueFd> OpenTemporaryDir(const ConfinedDir& root);

// An unnamed file in <root>/.tmp (made when missing); failures read "<op> MkdirAll failed" or
// "<op> Open failed".
tools::Result<ScratchFile> CreateScratchFileIn(const ConfinedDir& root, const std::string& op);

class TemporaryDir {
 public:
  class Area;
  class NoteLog;

  // A file being written in this process's area; removed unless it was renamed into place.
  class TempFile {
   public:
    TempFile(TempFile&&) = default;
    ~TempFile();

    int fd() const { return file_.get(); }
    tools::Status Close();
    // Moves the file to `name` in `target_dir`, replacing what is there.
    tools::Status RenameTo(int target_dir, const std::string& name);

   private:
    friend class TemporaryDir;
    TempFile(std::shared_ptr<Area> area, UniqueFd dir, std::string name, UniqueFd file);

    std::shared_ptr<Area> area_;  // the area stays locked while the file exists
    UniqueFd dir_;
    std::string name_;
    UniqueFd file_;
  };

  explicit TemporaryDir(ConfinedDir root) : root_(std::move(root)) {}
  TemporaryDir(const TemporaryDir&) = delete;
  TemporaryDir& operator=(const TemporaryDir&) = delete;

  // Created with mode 0666 before the umask: renamed into place, it is the object.
  tools::Result<TempFile> CreateFile() const;

  // Notes durably that the object at `rel` (relative to the root) is being made for a record
  // that is not committed yet; see PendingObject.
  tools::Result<std::unique_ptr<PendingObject>> NotePending(std::string_view rel) const;

  // Removes the areas of processes that have ended and anything else left in the directory.
  // An object named by a note in such an area is removed unless `committed` finds its record.
  // Returns the relative paths of the removed objects. The areas of live processes stay.
  tools::Result<std::vector<std::string>> RecoverAbandoned(
      const std::function<tools::Result<bool>(std::string_view rel)>& committed) const;

 private:
  // This process's area, made on first use, and its directory opened beneath the root as the
  // root is now. An area that is no longer found there (the root was replaced) is replaced.
  struct OpenArea {
    std::shared_ptr<Area> area;
    UniqueFd dir;
  };
  tools::Result<OpenArea> Current() const;
  tools::Status RecoverArea(int tmp_dir, const std::string& id,
                            const std::function<tools::Result<bool>(std::string_view)>& committed,
                            std::vector<std::string>& removed) const;

  ConfinedDir root_;
  mutable std::mutex mutex_;  // guards area_
  mutable std::shared_ptr<Area> area_;
};

}  // namespace file_storage::repository
