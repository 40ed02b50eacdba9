// Unpacking a stored archive into a directory object, within the archive limits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>

#include "src/repository/archive_entries.hpp"
#include "src/repository/fs_zip.hpp"
#include "src/repository/zip_support.hpp"
#include "tools/core/fd_io.hpp"
#include "tools/core/path.hpp"
#include "tools/core/unique_fd.hpp"

namespace file_storage::repository {
namespace {

using namespace zip_support;

// Unpacks a zip archive into a directory beneath the storage root, one entry at a time in archive
// order. UnpackZipBeneath opens the archive through a duplicated descriptor, checks its declared
// contents against the limits, then hands each entry to UnpackArchiveEntry. Each entry's name is
// checked before anything is created for it, and one budget, passed by reference, is charged for
// the bytes actually decompressed. The first error stops the run, and entries already written stay
// on disk.
constexpr std::size_t kEntryCopyChunk = 1024;

// Returns the bytes written for this entry, which is 0 for a directory.
tools::Result<std::int64_t> UnpackArchiveEntry(const ConfinedDir& root, std::string_view target_rel,
                                               zip_t* archive, zip_uint64_t index,
                                               UnpackBudget& budget) {
  // The raw flag yields the name bytes as stored, without character set conversion, so the checks
  // and the created path use the same bytes.
  const char* raw_name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (raw_name == nullptr)
    return tools::Wrap(ZipError(archive),
                       "repository fileSystemRepo unpackArchiveEntry GetName failed");
  const std::string name = raw_name;
  const std::string target = tools::JoinPath({root.root(), target_rel});
  auto checked = SanitizeArchivePath(target, name);
  if (!checked.ok())
    return tools::Wrap(checked.error(),
                       "repository fileSystemRepo unpackArchiveEntry sanitizeArchivePath failed");
  const std::string rel = tools::JoinPath({target_rel, name});
  const EntryMode mode = ModeOf(archive, index, name);
  // The part of the path under the target, used for the depth check. With target "/s/b/x" (6
  // characters) and name "d/f", substr(7) of "/s/b/x/d/f" gives "d/f". A name such as "d/.."
  // cleans to the target itself, where min keeps the offset at 6 and the result is empty.
  const std::string_view below =
      std::string_view(*checked).substr(std::min(checked->size(), target.size() + 1));
  // A file there would turn the directory object itself into a plain file.
  if (below.empty() && !mode.is_dir)
    return tools::Wrap(tools::Error("content filepath names the target itself: " + name),
                       "repository fileSystemRepo unpackArchiveEntry sanitizeArchivePath failed");
  if (tools::Status deep = budget.CheckDepth(below, name); !deep.ok())
    return tools::Wrap(deep.error(),
                       "repository fileSystemRepo unpackArchiveEntry CheckDepth failed");

  if (mode.is_dir) {
    auto made = root.MkdirAll(rel, 0777);
    if (!made.ok())
      return tools::Wrap(made.error(),
                         "repository fileSystemRepo unpackArchiveEntry IsDir()->MkdirAll failed");
    return 0;
  }
  // Archives need not list a directory before its files, so the parents are made here. The
  // returned descriptor anchors the openat below, which then resolves just the last element.
  auto parent = root.MkdirAll(tools::ParentPath(rel), 0777);
  if (!parent.ok())
    return tools::Wrap(parent.error(),
                       "repository fileSystemRepo unpackArchiveEntry MkdirAll failed");
  const std::string base(tools::LastPathElement(rel));
  // O_NOFOLLOW makes the open fail if the last element is a symbolic link. O_TRUNC lets a later
  // entry of the same name replace the earlier content, though both count towards the total.
  UniqueFd out(RetryOnEintr([&] {
    return ::openat(parent->get(), base.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode.perm);
  }));
  if (out.get() < 0)
    return tools::Wrap(tools::Error::FromErrno(errno, "open", rel),
                       "repository fileSystemRepo unpackArchiveEntry OpenFile failed");
  ZipFile content(zip_fopen_index(archive, index, 0));
  if (!content)
    return tools::Wrap(ZipError(archive),
                       "repository fileSystemRepo unpackArchiveEntry Open failed");

  std::array<char, kEntryCopyChunk> chunk{};
  std::int64_t written = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(content.get(), chunk.data(), chunk.size());
    if (n < 0)
      return tools::Wrap(ZipError(content.get()),
                         "repository fileSystemRepo unpackArchiveEntry Copy failed");
    if (n == 0)
      break;
    // Charged before the write, so the chunk that exceeds the budget never reaches the disk.
    if (tools::Status within = budget.Add(n); !within.ok())
      return tools::Wrap(within.error(),
                         "repository fileSystemRepo unpackArchiveEntry Copy failed");
    if (tools::Status w =
            tools::WriteAll(out.get(), {chunk.data(), static_cast<std::size_t>(n)}, rel);
        !w.ok())
      return tools::Wrap(w.error(), "repository fileSystemRepo unpackArchiveEntry Copy failed");
    written += n;
  }
  // Closed by hand because a late write error may surface only here. Releasing first keeps the
  // destructor from closing the descriptor a second time.
  if (::close(out.release()) != 0)
    return tools::Wrap(tools::Error::FromErrno(errno, "close", rel),
                       "repository fileSystemRepo unpackArchiveEntry dstFile.Close failed");
  // zip_fclose frees the handle and returns the error code, so the error is rebuilt from that code
  // instead of being read from the handle.
  if (const int closed = zip_fclose(content.release()); closed != 0) {
    zip_error_t error;
    zip_error_init_with_code(&error, closed);
    tools::Error err = TakeZipError(&error);
    // Kept as published, though it names the move: operators match this exact text.
    return tools::Wrap(err, "repository fileSystemRepo MoveAndOverwriteFile srcFile.Close failed");
  }
  return written;
}

// The zip source closes its stream when freed, so it gets a duplicate and the caller's descriptor
// stays open. Both share one file offset, so reading here also moves the caller's position.
tools::Result<ZipArchive> OpenArchive(const FileStorageFile& file, std::int64_t size) {
  tools::UniqueFd fd(::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0));
  if (!fd.valid())
    return tools::Error::FromErrno(errno, "dup", "archive");
  FILE* stream = ::fdopen(fd.get(), "rb");
  if (stream == nullptr)
    return tools::Error::FromErrno(errno, "fdopen", "archive");
  fd.release();  // the stream owns it now
  return OpenForReading([&](zip_error_t* error) {
    zip_source_t* source = zip_source_filep_create(stream, 0, size, error);
    // Without a source nothing has taken over the stream, so it is closed here.
    if (source == nullptr)
      std::fclose(stream);
    return source;
  });
}

}  // namespace

// Returns the cleaned joined path, or an error if the entry would land outside the target. The
// target itself is accepted, so callers must handle that case.
tools::Result<std::string> SanitizeArchivePath(std::string_view target,
                                               std::string_view entry_name) {
  const std::string clean_target = tools::CleanPath(target);
  const std::string joined = tools::CleanPath(std::string(target) + "/" + std::string(entry_name));
  // Refused separately, because joining "/etc/x" to the target would put it inside and pass the
  // prefix test.
  const bool absolute = !entry_name.empty() && entry_name.front() == '/';
  // The trailing slash keeps siblings out: for target "/s/b/x", the entry "../xy/f" becomes
  // "/s/b/xy/f", which starts with "/s/b/x" but not with "/s/b/x/".
  const bool inside =
      joined == clean_target || joined.compare(0, clean_target.size() + 1, clean_target + "/") == 0;
  if (absolute || !inside)
    return tools::Error("content filepath is tainted: " + std::string(entry_name));
  return joined;
}

tools::Result<std::int64_t> UnpackZipBeneath(const tools::Context& ctx, const ConfinedDir& root,
                                             std::string_view target_rel, File& archive,
                                             std::int64_t size, const ArchiveLimits& limits) {
  // Closes the caller's archive on every return, failures included. Being declared first, it is
  // destroyed last, after the zip handle.
  struct CloseOnReturn {
    File& file;
    ~CloseOnReturn() { (void)file.Close(); }
  } close_archive{archive};

  const FileStorageFile* local = archive.file_storage_file();
  if (local == nullptr || target_rel.empty())
    return tools::Wrap(tools::Error("the archive is not a local file below a bucket"),
                       "repository fileSystemRepo UnpackZip NewReader failed");
  auto opened = OpenArchive(*local, size);
  if (!opened.ok())
    return tools::Wrap(opened.error(), "repository fileSystemRepo UnpackZip NewReader failed");

  UnpackBudget budget(limits, size);
  const zip_int64_t entries = zip_get_num_entries(opened->get(), 0);
  // Runs before the first entry, so an archive refused on its declared contents leaves nothing on
  // disk.
  if (tools::Status declared = budget.CheckDeclared(opened->get(), entries); !declared.ok())
    return tools::Wrap(declared.error(),
                       "repository fileSystemRepo UnpackZip CheckDeclared failed");

  std::int64_t total = 0;
  for (zip_int64_t i = 0; i < entries; ++i) {
    // The lambda gives cancellation and entry failures the same wrapping. The context is checked
    // once per entry, so a cancellation during a large entry takes effect only after that entry.
    auto written = [&]() -> tools::Result<std::int64_t> {
      if (std::optional<tools::Error> ended = ctx.Err())
        return *ended;
      return UnpackArchiveEntry(root, target_rel, opened->get(), static_cast<zip_uint64_t>(i),
                                budget);
    }();
    if (!written.ok())
      return tools::Wrap(written.error(),
                         "repository fileSystemRepo UnpackZip unpackArchiveEntry failed");
    total += *written;
  }
  // The directory object exists even when no entry made it (an archive without entries).
  if (auto made = root.MkdirAll(target_rel, 0777); !made.ok())
    return tools::Wrap(made.error(), "repository fileSystemRepo UnpackZip MkdirAll failed");
  return total;
}

}  // namespace file_storage::repository
