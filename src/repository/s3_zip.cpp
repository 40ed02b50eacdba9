// Zip archives of the S3 back end: unpacking a stored archive into objects under a key prefix,
// each entry streamed from the archive into its object, and packing objects into an archive file
// from ranged reads. Neither holds an entry or the archive in memory.
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "src/repository/archive_entries.hpp"
#include "src/repository/fs_zip.hpp"
#include "src/repository/s3_repo.hpp"
#include "src/repository/zip_support.hpp"
#include "src/repository/zip_writer.hpp"
#include "src/s3/object_reader.hpp"
#include "tools/core/path.hpp"

namespace file_storage::repository {
namespace {

using namespace zip_support;

// The archive as libzip reads it: random access through File::ReadAt.
class ArchiveSource {
 public:
  // Keeps a reference to the file, not a copy, so the File must outlive this object. The size is
  // taken as given and bounds every read and seek.
  ArchiveSource(const File& file, std::int64_t size) : file_(file), size_(size) {
    zip_error_init(&error_);
  }
  ~ArchiveSource() { zip_error_fini(&error_); }

  // libzip is a C library and takes a plain function with an opaque pointer. The state passed to
  // zip_source_function_create comes back here and is turned into the object again.
  static zip_int64_t Callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<ArchiveSource*>(state)->Handle(data, len, cmd);
  }

 private:
  // Follows libzip's source protocol: a failing command records its cause in error_ and returns
  // -1, and libzip then fetches the cause with ZIP_SOURCE_ERROR.
  zip_int64_t Handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        // Each open starts again at the first byte, whatever position an earlier use left behind.
        position_ = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        // Cut to the bytes left: with a size of 100 and a position of 90, a request for 64 reads
        // 10. At the end this gives 0, which libzip takes as end of file.
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(len), size_ - position_));
        if (want == 0)
          return 0;
        auto n = file_.ReadAt(std::span<char>(static_cast<char*>(data), want), position_);
        if (!n.ok()) {
          zip_error_set(&error_, ZIP_ER_READ, EIO);
          return -1;
        }
        // Advance by what was really read, not by what was asked for, so a short read continues at
        // the right byte.
        position_ += static_cast<std::int64_t>(*n);
        return static_cast<zip_int64_t>(*n);
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = static_cast<zip_uint64_t>(size_);
        // libzip trusts only the fields whose bit is set in valid, so the size must be flagged as
        // well as stored.
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, len);
      case ZIP_SOURCE_SEEK: {
        // The helper resolves offsets relative to the start, the current position or the end, and
        // refuses results outside 0 to size_. That keeps size_ - position_ in the read case from
        // going negative.
        const zip_int64_t at =
            zip_source_seek_compute_offset(static_cast<zip_uint64_t>(position_),
                                           static_cast<zip_uint64_t>(size_), data, len, &error_);
        if (at < 0)
          return -1;
        position_ = at;
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return position_;
      case ZIP_SOURCE_FREE:
        // Nothing to release: the state belongs to the caller, not to libzip.
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        // The list ends at -1. No write command is in it, so libzip treats the source as seekable
        // but read-only.
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  const File& file_;
  std::int64_t size_;
  std::int64_t position_ = 0;
  zip_error_t error_;
};

// The archive keeps a pointer to state and reads through it later, so state must stay alive and in
// place until the archive is closed.
tools::Result<ZipArchive> OpenArchive(ArchiveSource& state) {
  return OpenForReading([&](zip_error_t* error) {
    return zip_source_function_create(&ArchiveSource::Callback, &state, error);
  });
}

// One entry's content as an upload reads it. The central directory gives the length the upload
// announces; the content must match it exactly, and its checksum is verified (libzip does so
// when the content ends) before the last bytes are handed over, so a corrupt or lying entry fails
// the upload instead of leaving a truncated object behind.
class EntryContent final : public s3::Reader {
 public:
  EntryContent(zip_file_t* file, std::int64_t declared, UnpackBudget& budget)
      : file_(file), left_(declared), budget_(budget) {}

  tools::Result<std::size_t> Read(std::span<char> buffer) override {
    if (left_ == 0)
      return std::size_t{0};
    // Never asks for more than the declared length. With 10 bytes left and a buffer of 4, the
    // reads are 4, 4 and 2, and the third one triggers the check at the end.
    const auto want = static_cast<zip_uint64_t>(std::min<std::int64_t>(left_, std::ssize(buffer)));
    const zip_int64_t n = zip_fread(file_, buffer.data(), want);
    if (n < 0)
      return ZipError(file_);
    if (n == 0)
      return tools::Error("archive entry is shorter than its central directory says");
    // Counts the bytes really unpacked, in a budget shared with the archive's other entries,
    // before the upload gets them.
    if (tools::Status within = budget_.Add(n); !within.ok())
      return within.error();
    left_ -= n;
    if (left_ == 0) {
      // Asking for one more byte makes libzip reach the end of the content, where it compares the
      // checksum. A result of 0 is the good case, 1 means surplus content, and a negative one a
      // read or checksum error.
      char extra = 0;
      const zip_int64_t more = zip_fread(file_, &extra, 1);
      if (more < 0)
        return ZipError(file_);
      if (more > 0)
        return tools::Error("archive entry is longer than its central directory says");
    }
    return static_cast<std::size_t>(n);
  }

 private:
  zip_file_t* file_;
  std::int64_t left_;
  UnpackBudget& budget_;
};

// Returns the entry's length, or 0 for a directory. Name, depth and size are settled before
// PutObject, so an entry refused by them puts no object.
tools::Result<std::int64_t> UnpackArchiveEntry(const tools::Context& ctx, const s3::Client& s3,
                                               std::string_view bucket, std::string_view name,
                                               zip_t* archive, zip_uint64_t index,
                                               UnpackBudget& budget) {
  // The raw flag gives the name's bytes as stored in the archive, without libzip converting their
  // encoding.
  const char* raw_name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (raw_name == nullptr)
    return tools::Wrap(ZipError(archive), "repository s3SRepo unpackArchiveEntry GetName failed");
  const std::string entry = raw_name;
  // Directories are only key prefixes in the store.
  if (ModeOf(archive, index, entry).is_dir)
    return 0;
  auto key = SanitizeArchivePath(name, entry);
  if (!key.ok())
    return tools::Wrap(key.error(),
                       "repository s3SRepo unpackArchiveEntry sanitizeArchivePath failed");
  const std::string target = tools::CleanPath(name);
  // The part of the key after the target and its slash: for target "a1" and key "a1/docs/x.txt",
  // substr(3) gives "docs/x.txt". The min matters when the key is just "a1": it gives an empty
  // view, where substr(3) would throw.
  const std::string_view below =
      std::string_view(*key).substr(std::min(key->size(), target.size() + 1));
  // An object there would hide the directory object behind a file of its name.
  if (below.empty())
    return tools::Wrap(tools::Error("content filepath names the target itself: " + entry),
                       "repository s3SRepo unpackArchiveEntry sanitizeArchivePath failed");
  if (tools::Status deep = budget.CheckDepth(below, entry); !deep.ok())
    return tools::Wrap(deep.error(), "repository s3SRepo unpackArchiveEntry CheckDepth failed");

  zip_stat_t st;
  // A successful call may still leave fields unset, so the size bit is tested too: the upload's
  // length rests on it.
  if (zip_stat_index(archive, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0)
    return tools::Wrap(ZipError(archive), "repository s3SRepo unpackArchiveEntry Open failed");
  ZipFile content(zip_fopen_index(archive, index, 0));
  if (!content)
    return tools::Wrap(ZipError(archive), "repository s3SRepo unpackArchiveEntry Open failed");
  const auto declared = static_cast<std::int64_t>(st.size);
  EntryContent reader(content.get(), declared, budget);
  auto put = s3.PutObject(ctx, bucket, *key, reader, declared);
  if (!put.ok())
    return tools::Wrap(put.error(), "repository s3SRepo unpackArchiveEntry PutObject failed");
  return declared;
}

}  // namespace

// Entries are put one after another in archive order. The first failure ends the run, and objects
// already put for earlier entries are not removed here.
tools::Result<std::int64_t> S3Repo::UnpackZip(const tools::Context& ctx, File& archive,
                                              std::int64_t size, std::string_view bucket,
                                              std::string_view name) const {
  if (bucket.empty() || tools::CleanPath(name).empty() || tools::CleanPath(name) == ".")
    return tools::Wrap(tools::Error("the archive's target names no bucket and key"),
                       "repository s3SRepo UnpackZip NewReader failed");
  // Declared before the opened archive so that it is destroyed after it, since the archive reads
  // through it.
  ArchiveSource source(archive, size);
  auto opened = OpenArchive(source);
  if (!opened.ok())
    return tools::Wrap(opened.error(), "repository s3SRepo UnpackZip NewReader failed");

  // One budget serves the whole archive, so its entries count together and not each on its own.
  UnpackBudget budget(archive_limits_, size);
  const zip_int64_t entries = zip_get_num_entries(opened->get(), 0);
  // Runs before the first upload, so an archive refused here leaves no object.
  if (tools::Status declared = budget.CheckDeclared(opened->get(), entries); !declared.ok())
    return tools::Wrap(declared.error(), "repository s3SRepo UnpackZip CheckDeclared failed");

  std::int64_t total = 0;
  for (zip_int64_t i = 0; i < entries; ++i) {
    // The lambda lets a cancelled context and a failed entry share one error path. The context is
    // checked before each entry, which also covers directories, as they make no request.
    auto written = [&]() -> tools::Result<std::int64_t> {
      if (std::optional<tools::Error> ended = ctx.Err())
        return *ended;
      return UnpackArchiveEntry(ctx, s3_, bucket, name, opened->get(), static_cast<zip_uint64_t>(i),
                                budget);
    }();
    if (!written.ok())
      return tools::Wrap(written.error(), "repository s3SRepo UnpackZip unpackArchiveEntry failed");
    total += *written;
  }
  return total;
}

// Describe decides the shape of the archive: a single object gives one entry, a directory object
// one entry for each listed key that has a name of its own.
tools::Status S3Repo::ZipRecursive(const tools::Context& ctx, std::string_view relative_path,
                                   ScratchFile& archive) const {
  auto [bucket, key] = GetBucketObjectName(relative_path);
  auto info = Describe(ctx, bucket, key, "ZipRecursive");
  if (!info.ok())
    return info.error();

  // hardware_concurrency may return 0 when the number is unknown, so the max keeps the count at 1
  // or more.
  ZipWriter writer(archive.fd(), std::max(1u, std::thread::hardware_concurrency()));
  auto add = [&](const std::string& object_key, const std::string& entry,
                 std::int64_t size) -> tools::Status {
    // Each entry is read in the ranges the writer asks for, all from one version of the object.
    s3::ObjectReader reader(s3_, ctx, bucket, object_key, 0);
    // The callback borrows reader, which ends with this call, so the writer must be done with it
    // when Add returns.
    tools::Status added =
        writer.Add(ctx, entry, static_cast<std::uint64_t>(size),
                   [&](std::span<char> buffer, std::uint64_t offset) -> tools::Result<std::size_t> {
                     auto n = reader.ReadAt(buffer, static_cast<std::int64_t>(offset));
                     if (!n.ok())
                       return tools::Wrap(n.error(), "repository s3SRepo ZipRecursive Copy failed");
                     return n;
                   });
    if (!added.ok())
      return tools::Wrap(added.error(), "repository s3SRepo ZipRecursive Create failed");
    return tools::Ok();
  };

  if (!info->IsDir) {
    if (tools::Status added = add(key, info->Name, info->Size); !added.ok())
      return added;
  } else {
    // The slash keeps neighbours out: "a1/" does not match "a10/x". Cutting the prefix off then
    // turns "a1/docs/x.txt" into the entry "docs/x.txt".
    const std::string prefix = key + "/";
    // Holds an error from add, which is already wrapped, so that it is returned as it is and not
    // reported as a failure of the listing.
    std::optional<tools::Error> failed;
    tools::Status listed =
        s3_.ListObjects(ctx, bucket, {.prefix = prefix}, [&](const s3::ObjectInfo& object) {
          // Keys ending in "/" are folder placeholders some clients make: no file of their own.
          if (object.key.size() <= prefix.size() || object.key.back() == '/')
            return tools::Ok();
          tools::Status added = add(object.key, object.key.substr(prefix.size()), object.size);
          if (!added.ok())
            failed = added.error();
          return added;
        });
    if (failed)
      return *failed;
    if (!listed.ok())
      return tools::Wrap(listed.error(), "repository s3SRepo ZipRecursive ListObjects failed");
  }
  // A zip file ends with its central directory, so the archive is complete only once Finish has
  // succeeded. The error returns above leave without it.
  if (tools::Status finished = writer.Finish(); !finished.ok())
    return tools::Wrap(finished.error(), "repository s3SRepo ZipRecursive Close failed");
  return tools::Ok();
}

}  // namespace file_storage::repository
