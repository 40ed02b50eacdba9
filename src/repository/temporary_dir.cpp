#include "src/repository/temporary_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <random>

#include "src/repository/shared_sync.hpp"
#include "tools/core/fd_io.hpp"
#include "tools/core/path.hpp"

namespace file_storage::repository {
namespace {

constexpr std::string_view kLockSuffix = ".lock";
// Notes of this version live in one file per area, in fixed slots: "<bucket>/<name>\n", zero
// padded. A note is one overwrite of a slot that is already allocated and on disk, so making it
// durable flushes one block and needs no journal commit, where a file per note made the file
// system commit its creation and, later, its removal. Earlier versions wrote a file per note,
// named with this prefix; a recovery still reads those.
constexpr std::string_view kNoteLogName = "pending.log";
constexpr std::string_view kNotePrefix = "pending-";
// Two path elements of at most NAME_MAX bytes, their slash and the newline fit in one slot.
constexpr std::size_t kNoteSlot = 512;
// The log grows by this many zeroed slots when every slot holds a note of an object in the making.
constexpr std::size_t kNoteSlotsPerGrowth = 256;
// Attempts at a fresh area name before giving up; names are 64 random bits, so only a cleaner
// that takes a brand-new lock before its owner does can make an attempt fail.
constexpr int kAreaAttempts = 16;

std::string RandomName(std::string_view prefix) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::array<char, 17> hex{};
  std::snprintf(hex.data(), hex.size(), "%016llx", static_cast<unsigned long long>(random()));
  return std::string(prefix) + hex.data();
}

tools::Result<std::vector<std::string>> ReadNames(int dir_fd, std::string_view what) {
  UniqueFd fd(
      RetryOnEintr([&] { return ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd.valid())
    return tools::Error::FromErrno(errno, "open", what);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd.get()), &::closedir);
  if (!dir)
    return tools::Error::FromErrno(errno, "opendir", what);
  (void)fd.release();
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      names.emplace_back(name);
  }
  if (errno != 0)
    return tools::Error::FromErrno(errno, "readdir", what);
  return names;
}

// The relative path a note names, or nothing for a note cut short by a crash while it was
// written (the object is placed only after its note is complete and durable).
std::optional<std::string> ReadNote(int area_fd, const std::string& note) {
  UniqueFd fd(RetryOnEintr(
      [&] { return ::openat(area_fd, note.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd.valid())
    return std::nullopt;
  std::array<char, 4096> buffer{};
  const ssize_t n = RetryOnEintr([&] { return ::read(fd.get(), buffer.data(), buffer.size()); });
  if (n < 2 || buffer[static_cast<std::size_t>(n) - 1] != '\n')
    return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(n) - 1);
}

// The relative path a slot of the note log names; nothing for a free slot or one cut short.
std::optional<std::string> ParseNoteSlot(std::string_view slot) {
  const std::size_t end = slot.find('\n');
  if (end == std::string_view::npos || end == 0 ||
      slot.substr(0, end).find('\0') != std::string_view::npos)
    return std::nullopt;
  return std::string(slot.substr(0, end));
}

// Every relative path the note log of an area names.
tools::Result<std::vector<std::string>> ReadNoteLog(int area_fd, const std::string& what) {
  std::vector<std::string> noted;
  UniqueFd fd(RetryOnEintr([&] {
    return ::openat(area_fd, std::string(kNoteLogName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!fd.valid()) {
    if (errno == ENOENT)
      return noted;
    return tools::Error::FromErrno(errno, "open", what);
  }
  std::vector<char> buffer(kNoteSlot * kNoteSlotsPerGrowth);
  std::size_t filled = 0;
  for (;;) {
    const ssize_t n = RetryOnEintr(
        [&] { return ::read(fd.get(), buffer.data() + filled, buffer.size() - filled); });
    if (n < 0)
      return tools::Error::FromErrno(errno, "read", what);
    if (n == 0)  // the log grows by whole slots: a piece left at its end never held a note
      return noted;
    filled += static_cast<std::size_t>(n);
    const std::size_t whole = filled - filled % kNoteSlot;
    for (std::size_t at = 0; at < whole; at += kNoteSlot)
      if (auto rel = ParseNoteSlot({buffer.data() + at, kNoteSlot}))
        noted.push_back(std::move(*rel));
    std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(whole),
              buffer.begin() + static_cast<std::ptrdiff_t>(filled), buffer.begin());
    filled -= whole;
  }
}

// Takes the lock of an area when nobody holds it: the owner has ended. A lock file removed by
// another cleaner in the meantime belongs to nobody any more.
bool TakeAbandonedLock(int tmp_fd, const std::string& lock_name, UniqueFd& lock) {
  lock = UniqueFd(RetryOnEintr(
      [&] { return ::openat(tmp_fd, lock_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC); }));
  if (!lock.valid())
    return false;
  if (RetryOnEintr([&] { return ::flock(lock.get(), LOCK_EX | LOCK_NB); }) != 0)
    return false;
  struct stat st {};
  return ::fstat(lock.get(), &st) == 0 && st.st_nlink > 0;
}

}  // namespace

// The note log of one area. Slots are handed out from a free list; a settled note's slot is
// zeroed, without a flush (a recovery that still reads the note finds its record, or nothing to
// remove), and handed out again.
class TemporaryDir::NoteLog {
 public:
  // Writes `rel` into a free slot and makes it durable; returns the slot.
  tools::Result<std::size_t> Write(int area_dir, std::string_view rel, const std::string& path) {
    if (rel.size() + 1 > kNoteSlot)
      return tools::Error("the path \"" + std::string(rel) + "\" is too long for a note");
    auto taken = Take(area_dir, path);
    if (!taken.ok())
      return taken.error();
    const auto [fd, slot] = *taken;
    std::string content(kNoteSlot, '\0');
    content.replace(0, rel.size() + 1, std::string(rel) + "\n");
    tools::Status written = tools::WriteAllAt(fd, content, slot * kNoteSlot, path);
    if (written.ok())
      written = flushes_.Sync([fd, &path]() -> tools::Status {
        if (::fdatasync(fd) != 0)
          return tools::Error::FromErrno(errno, "fsync", path);
        return tools::Ok();
      });
    if (!written.ok()) {
      Clear(slot);
      return written.error();
    }
    return slot;
  }

  void Clear(std::size_t slot) {
    int fd = -1;
    {
      std::lock_guard lock(mutex_);
      fd = file_.get();
    }
    (void)tools::WriteAllAt(fd, std::string(kNoteSlot, '\0'), slot * kNoteSlot, kNoteLogName);
    std::lock_guard lock(mutex_);
    free_.push_back(slot);
    --live_;
  }

  // No note is live: the log may go with its area.
  bool Unused() const {
    std::lock_guard lock(mutex_);
    return live_ == 0;
  }

 private:
  // A free slot and the log's descriptor; the log is made, or grown by zeroed slots, when no
  // slot is free. Growing flushes the file and, when it is new, the area directory, so that a
  // note written into the slot later needs only its own block flushed.
  tools::Result<std::pair<int, std::size_t>> Take(int area_dir, const std::string& path) {
    std::lock_guard lock(mutex_);
    if (free_.empty()) {
      const bool created = !file_.valid();
      if (created) {
        file_ = UniqueFd(RetryOnEintr([&] {
          return ::openat(area_dir, std::string(kNoteLogName).c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        }));
        if (!file_.valid())
          return tools::Error::FromErrno(errno, "create", path);
      }
      const std::string zeros(kNoteSlot * kNoteSlotsPerGrowth, '\0');
      if (tools::Status grown = tools::WriteAllAt(file_.get(), zeros, slots_ * kNoteSlot, path);
          !grown.ok())
        return grown.error();
      if (::fsync(file_.get()) != 0)
        return tools::Error::FromErrno(errno, "fsync", path);
      if (created)
        if (tools::Status synced = SyncDirectory(area_dir); !synced.ok())
          return synced.error();
      for (std::size_t i = kNoteSlotsPerGrowth; i > 0; --i)
        free_.push_back(slots_ + i - 1);
      slots_ += kNoteSlotsPerGrowth;
    }
    const std::size_t slot = free_.back();
    free_.pop_back();
    ++live_;
    return std::pair{file_.get(), slot};
  }

  mutable std::mutex mutex_;  // guards all below
  UniqueFd file_;
  std::size_t slots_ = 0;
  std::vector<std::size_t> free_;  // the lowest slot last, so it is handed out first
  std::size_t live_ = 0;           // slots taken and not cleared
  SharedSync flushes_;             // notes written at once share their flush
};

namespace {

class Note final : public PendingObject {
 public:
  Note(std::shared_ptr<TemporaryDir::Area> area, std::size_t slot)
      : area_(std::move(area)), slot_(slot) {}
  void Settle() override;

 private:
  std::shared_ptr<TemporaryDir::Area> area_;  // the area stays locked while the note matters
  std::optional<std::size_t> slot_;
};

}  // namespace

// One process's area. Destroyed once nothing uses it: an empty area is removed, one still
// holding notes or files is only unlocked, for the next start to recover.
class TemporaryDir::Area {
 public:
  Area(UniqueFd tmp, std::string id, UniqueFd lock)
      : tmp_(std::move(tmp)), id_(std::move(id)), lock_(std::move(lock)) {}
  ~Area() {
    if (notes_.Unused())
      ::unlinkat(tmp_.get(), (id_ + "/" + std::string(kNoteLogName)).c_str(), 0);
    if (::unlinkat(tmp_.get(), id_.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
      ::unlinkat(tmp_.get(), (id_ + std::string(kLockSuffix)).c_str(), 0);
  }
  const std::string& id() const { return id_; }
  NoteLog& notes() { return notes_; }

  // Makes a new area in the temporary directory tmp: its lock file is created and locked first
  // and its directory only then, so a directory whose lock file is missing is never in use.
  static tools::Result<std::shared_ptr<Area>> Make(UniqueFd tmp, const std::string& tmp_path) {
    for (int attempt = 0; attempt < kAreaAttempts; ++attempt) {
      std::string id = RandomName("");
      const std::string lock_name = id + std::string(kLockSuffix);
      UniqueFd lock(RetryOnEintr([&] {
        return ::openat(tmp.get(), lock_name.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      }));
      if (!lock.valid()) {
        if (errno == EEXIST)
          continue;
        return tools::Error::FromErrno(errno, "create", tools::JoinPath({tmp_path, lock_name}));
      }
      // A cleaner starting right now may take the fresh lock first and remove the file.
      struct stat st {};
      if (RetryOnEintr([&] { return ::flock(lock.get(), LOCK_EX | LOCK_NB); }) != 0 ||
          ::fstat(lock.get(), &st) != 0 || st.st_nlink == 0)
        continue;
      if (RetryOnEintr([&] { return ::mkdirat(tmp.get(), id.c_str(), 0700); }) != 0) {
        const int code = errno;
        ::unlinkat(tmp.get(), lock_name.c_str(), 0);
        return tools::Error::FromErrno(code, "mkdir", tools::JoinPath({tmp_path, id}));
      }
      return std::make_shared<Area>(std::move(tmp), std::move(id), std::move(lock));
    }
    return tools::Error("no free area name in " + tmp_path);
  }

 private:
  UniqueFd tmp_;
  std::string id_;
  UniqueFd lock_;
  NoteLog notes_;
};

void Note::Settle() {
  if (slot_)
    area_->notes().Clear(*slot_);
  slot_.reset();
}

tools::Result<UniqueFd> OpenTemporaryDir(const ConfinedDir& root) {
  return root.MkdirAll(kTemporaryDirName, 0700);
}

tools::Result<ScratchFile> CreateScratchFileIn(const ConfinedDir& root, const std::string& op) {
  auto dir = OpenTemporaryDir(root);
  if (!dir.ok())
    return tools::Wrap(dir.error(), op + " MkdirAll failed");
  UniqueFd file(RetryOnEintr(
      [&] { return ::openat(dir->get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); }));
  if (!file.valid())
    return tools::Wrap(
        tools::Error::FromErrno(errno, "open", tools::JoinPath({root.root(), kTemporaryDirName})),
        op + " Open failed");
  return ScratchFile(std::move(file));
}

TemporaryDir::TempFile::TempFile(std::shared_ptr<Area> area, UniqueFd dir, std::string name,
                                 UniqueFd file)
    : area_(std::move(area)),
      dir_(std::move(dir)),
      name_(std::move(name)),
      file_(std::move(file)) {}

TemporaryDir::TempFile::~TempFile() {
  if (!name_.empty() && dir_.valid())
    ::unlinkat(dir_.get(), name_.c_str(), 0);
}

tools::Status TemporaryDir::TempFile::Close() {
  if (::close(file_.release()) != 0)
    return tools::Error::FromErrno(errno, "close", name_);
  return tools::Ok();
}

tools::Status TemporaryDir::TempFile::RenameTo(int target_dir, const std::string& name) {
  if (::renameat(dir_.get(), name_.c_str(), target_dir, name.c_str()) != 0)
    return tools::Error::FromErrno(errno, "rename", name);
  name_.clear();
  return tools::Ok();
}

tools::Result<TemporaryDir::OpenArea> TemporaryDir::Current() const {
  std::shared_ptr<Area> area;
  {
    std::lock_guard lock(mutex_);
    area = area_;
  }
  if (area != nullptr) {
    auto dir = root_.Open(tools::JoinPath({kTemporaryDirName, area->id()}), O_PATH | O_DIRECTORY);
    if (dir.ok())
      return OpenArea{std::move(area), std::move(*dir)};
    if (!dir.error().IsNotExist())
      return dir.error();
  }
  std::lock_guard lock(mutex_);
  if (area_ == area) {
    auto tmp = OpenTemporaryDir(root_);
    if (!tmp.ok())
      return tmp.error();
    auto made = Area::Make(std::move(*tmp), tools::JoinPath({root_.root(), kTemporaryDirName}));
    if (!made.ok())
      return made.error();
    area_ = std::move(*made);
  }
  auto dir = root_.Open(tools::JoinPath({kTemporaryDirName, area_->id()}), O_PATH | O_DIRECTORY);
  if (!dir.ok())
    return dir.error();
  return OpenArea{area_, std::move(*dir)};
}

tools::Result<TemporaryDir::TempFile> TemporaryDir::CreateFile() const {
  auto area = Current();
  if (!area.ok())
    return area.error();
  for (;;) {
    std::string name = RandomName("upload-");
    const int fd = RetryOnEintr([&] {
      return ::openat(area->dir.get(), name.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    });
    if (fd >= 0)
      return TempFile(std::move(area->area), std::move(area->dir), std::move(name), UniqueFd(fd));
    if (errno != EEXIST)
      return tools::Error::FromErrno(
          errno, "create",
          tools::JoinPath({root_.root(), kTemporaryDirName, area->area->id(), name}));
  }
}

tools::Result<std::unique_ptr<PendingObject>> TemporaryDir::NotePending(
    std::string_view rel) const {
  auto area = Current();
  if (!area.ok())
    return area.error();
  // The note must be on disk before the object can be: a crash right after placing the object
  // then always finds it.
  auto slot = area->area->notes().Write(
      area->dir.get(), rel,
      tools::JoinPath({root_.root(), kTemporaryDirName, area->area->id(), kNoteLogName}));
  if (!slot.ok())
    return slot.error();
  return std::unique_ptr<PendingObject>(std::make_unique<Note>(std::move(area->area), *slot));
}

tools::Status TemporaryDir::RecoverArea(
    int tmp_dir, const std::string& id,
    const std::function<tools::Result<bool>(std::string_view)>& committed,
    std::vector<std::string>& removed) const {
  UniqueFd area(RetryOnEintr([&] {
    return ::openat(tmp_dir, id.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!area.valid())
    return errno == ENOENT ? tools::Ok() : tools::Error::FromErrno(errno, "open", id);
  auto notes = ReadNoteLog(area.get(), tools::JoinPath({id, kNoteLogName}));
  if (!notes.ok())
    return notes.error();
  auto names = ReadNames(area.get(), id);
  if (!names.ok())
    return names.error();
  for (const std::string& name : *names)
    if (name.starts_with(kNotePrefix))
      if (std::optional<std::string> noted = ReadNote(area.get(), name))
        notes->push_back(std::move(*noted));
  for (const std::string& noted : *notes) {
    // Notes name one object, bucket/name, never anything in the temporary directory.
    auto rel = root_.Relative({noted});
    if (!rel.ok() || std::count(rel->begin(), rel->end(), '/') != 1 ||
        rel->starts_with(std::string(kTemporaryDirName) + "/"))
      continue;
    auto kept = committed(*rel);
    if (!kept.ok())
      return kept.error();
    if (*kept)
      continue;
    auto parent = root_.OpenParent(*rel);
    if (!parent.ok()) {
      if (parent.error().IsNotExist())
        continue;  // the bucket went too
      return parent.error();
    }
    if (tools::Status gone = RemoveAllAt(parent->dir.get(), parent->name); !gone.ok())
      return gone;
    removed.push_back(*rel);
  }
  return RemoveAllAt(tmp_dir, id);
}

tools::Result<std::vector<std::string>> TemporaryDir::RecoverAbandoned(
    const std::function<tools::Result<bool>(std::string_view rel)>& committed) const {
  auto tmp = OpenTemporaryDir(root_);
  if (!tmp.ok())
    return tmp.error();
  auto names = ReadNames(tmp->get(), kTemporaryDirName);
  if (!names.ok())
    return names.error();
  std::string own;
  {
    std::lock_guard lock(mutex_);
    if (area_ != nullptr)
      own = area_->id();
  }
  std::vector<std::string> removed;
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(tmp->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT)
        continue;
      return tools::Error::FromErrno(errno, "lstat", name);
    }
    const bool lock_file = S_ISREG(st.st_mode) && name.ends_with(kLockSuffix);
    const std::string id =
        lock_file ? name.substr(0, name.size() - kLockSuffix.size()) : std::string(name);
    if (!own.empty() && id == own)
      continue;
    if (lock_file) {
      UniqueFd lock;
      if (!TakeAbandonedLock(tmp->get(), name, lock))
        continue;  // a live process's area, or one another cleaner has just removed
      if (tools::Status recovered = RecoverArea(tmp->get(), id, committed, removed);
          !recovered.ok())
        return recovered.error();
      if (::unlinkat(tmp->get(), name.c_str(), 0) != 0 && errno != ENOENT)
        return tools::Error::FromErrno(errno, "remove", name);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // An area is recovered through its lock; only a directory without one is left over.
      struct stat lock_st {};
      const std::string lock_name = name + std::string(kLockSuffix);
      if (::fstatat(tmp->get(), lock_name.c_str(), &lock_st, AT_SYMLINK_NOFOLLOW) == 0)
        continue;
      if (tools::Status recovered = RecoverArea(tmp->get(), id, committed, removed);
          !recovered.ok())
        return recovered.error();
      continue;
    }
    // Anything else is a file left by an earlier version of the service.
    if (::unlinkat(tmp->get(), name.c_str(), 0) != 0 && errno != ENOENT)
      return tools::Error::FromErrno(errno, "remove", name);
  }
  return removed;
}

}  // namespace file_storage::repository
