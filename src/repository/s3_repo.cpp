#include "src/repository/s3_repo.hpp"

#include <filesystem>
#include <vector>

#include "src/repository/metadata.hpp"
#include "src/repository/s3_file.hpp"
#include "src/repository/temporary_dir.hpp"
#include "src/s3/object_reader.hpp"
#include "tools/core/path.hpp"
#include "tools/logging/system_logger.hpp"

namespace file_storage::repository {
namespace {

// The upload's source as the client reads it, counting what went up.
class SourceReader final : public s3::Reader {
 public:
  explicit SourceReader(ByteSource& source) : source_(source) {}
  tools::Result<std::size_t> Read(std::span<char> buffer) override {
    auto n = source_.Read(buffer);
    if (n.ok())
      total_ += static_cast<std::int64_t>(*n);
    return n;
  }
  std::int64_t total() const { return total_; }

 private:
  ByteSource& source_;
  std::int64_t total_ = 0;
};

// Marks a store failure that means "nothing there": the key, or its bucket, is missing.
bool IsMissing(const tools::Error& err) {
  return s3::IsNoSuchKey(err) || s3::IsNoSuchBucket(err);
}

tools::Error NotFound(const tools::Error& cause, std::string message) {
  return tools::Error(std::move(message), std::make_shared<ObjectNotFoundDetail>(), cause);
}

// A pending mark: an empty object beside the service's objects, removed once settled.
class PendingMark final : public PendingObject {
 public:
  PendingMark(s3::Client client, std::string bucket, std::string key)
      : client_(std::move(client)), bucket_(std::move(bucket)), key_(std::move(key)) {}

  void Settle() override {
    // A mark that stays is harmless: the next start finds the record, or removes an object that
    // is already gone.
    if (tools::Status removed = client_.RemoveObject(tools::Context::Background(), bucket_, key_);
        !removed.ok())
      tools::logging::DefaultSystemLogger().Warningf(
          "repository s3SRepo PendingObject Settle RemoveObject failed: %v", removed.error());
  }

 private:
  s3::Client client_;
  std::string bucket_;
  std::string key_;
};

std::string PendingKey(std::string_view name) {
  return std::string(kPendingPrefix) + std::string(name);
}

}  // namespace

std::pair<std::string, std::string> GetBucketObjectName(std::string_view relative_path) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= relative_path.size()) {
    std::size_t slash = relative_path.find('/', start);
    if (slash == std::string_view::npos)
      slash = relative_path.size();
    if (slash > start)
      pieces.push_back(relative_path.substr(start, slash - start));
    start = slash + 1;
  }
  if (pieces.size() < 2)
    return {};
  std::string key(pieces[1]);
  for (std::size_t i = 2; i < pieces.size(); ++i) {
    key += '/';
    key += pieces[i];
  }
  return {std::string(pieces[0]), std::move(key)};
}

tools::Result<std::vector<DirEntry>> S3Repo::BucketReadDir(std::string_view) const {
  return std::vector<DirEntry>{};
}

tools::Status S3Repo::BucketReadDirBatches(std::string_view, std::size_t,
                                           const DirEntryBatch&) const {
  return tools::Ok();
}

tools::Result<DirEntry> S3Repo::GetBucketInfo(std::string_view) const {
  return DirEntry{};
}

tools::Result<std::vector<DirEntry>> S3Repo::StorageReadDir() const {
  return std::vector<DirEntry>{};
}

tools::Status S3Repo::CreateBucket(const tools::Context& ctx, std::string_view bucket) const {
  tools::Status made = s3_.MakeBucket(ctx, bucket);
  if (!made.ok() && !s3::IsBucketExists(made.error()))
    return tools::Wrap(made.error(), "repository s3SRepo CreateBucket MakeBucket failed");
  return tools::Ok();
}

tools::Status S3Repo::RemoveFolder(const tools::Context& ctx, std::string_view bucket,
                                   std::string_view prefix) const {
  std::vector<tools::Error> failures;
  s3::BulkRemover remover(s3_, ctx, std::string(bucket), [&](const s3::DeleteFailure& failure) {
    s3::S3ErrorDetail detail;
    detail.code = failure.code;
    detail.message = failure.message;
    detail.resource = std::string(bucket) + "/" + failure.key;
    failures.push_back(tools::Wrap(
        s3::MakeS3Error(std::move(detail)),
        "repository s3SRepo removeFolder RemoveObjects failed, objectName: " + failure.key));
  });
  tools::Status listed =
      s3_.ListObjects(ctx, bucket, {.prefix = std::string(prefix)},
                      [&](const s3::ObjectInfo& object) { return remover.Add(object.key); });
  if (!listed.ok())
    return listed.error();
  if (tools::Status finished = remover.Finish(); !finished.ok())
    return finished.error();
  if (failures.empty())
    return tools::Ok();
  if (failures.size() == 1)
    return failures.front();
  std::string text = failures.front().Text();
  for (std::size_t i = 1; i < failures.size(); ++i)
    text += "\n" + failures[i].Text();
  return tools::Error(text, failures.front());
}

tools::Status S3Repo::DeleteFile(const tools::Context& ctx, const FileMetadata& file) const {
  if (file.BucketName.empty() || file.Name.empty())
    return tools::Ok();
  if (file.IsDirectory) {
    if (tools::Status removed = RemoveFolder(ctx, file.BucketName, file.Name + "/"); !removed.ok())
      return tools::Wrap(removed.error(), "repository s3SRepo DeleteFile removeFolder failed");
    return tools::Ok();
  }
  if (tools::Status removed = s3_.RemoveObject(ctx, file.BucketName, file.Name); !removed.ok())
    return tools::Wrap(removed.error(), "repository s3SRepo DeleteFile RemoveObject failed");
  return tools::Ok();
}

tools::Result<FileInfo> S3Repo::GetFileInfo(const tools::Context& ctx, std::string_view bucket,
                                            std::string_view name) const {
  if (name.empty()) {
    // The bucket itself: the bucket placement asks whether it is still there.
    auto exists = s3_.BucketExists(ctx, bucket);
    if (!exists.ok())
      return tools::Wrap(exists.error(), "repository s3SRepo GetFileInfo GetObject failed");
    if (!*exists)
      return tools::Error("repository s3SRepo GetFileInfo Stat failed",
                          std::make_shared<tools::NotExistDetail>(),
                          tools::Error("bucket " + std::string(bucket) + " does not exist"));
    return FileInfo{std::string(bucket), 0, true, {}};
  }
  auto info = s3_.StatObject(ctx, bucket, name);
  if (!info.ok()) {
    if (IsMissing(info.error()))
      return tools::Error("repository s3SRepo GetFileInfo Stat failed",
                          std::make_shared<tools::NotExistDetail>(), info.error());
    return tools::Wrap(info.error(), "repository s3SRepo GetFileInfo Stat failed");
  }
  auto dir = IsDir(ctx, std::string(bucket) + "/" + std::string(name));
  if (!dir.ok())
    return tools::Wrap(dir.error(), "repository s3SRepo GetFileInfo IsDir failed");
  return FileInfo{info->key.empty() ? std::string(name) : info->key, info->size, *dir,
                  info->last_modified};
}

tools::Result<bool> S3Repo::HasPrefix(const tools::Context& ctx, std::string_view bucket,
                                      std::string_view prefix) const {
  bool found = false;
  tools::Status listed =
      s3_.ListObjects(ctx, bucket, {.prefix = std::string(prefix), .max_one_key = true},
                      [&](const s3::ObjectInfo&) {
                        found = true;
                        return tools::Ok();
                      });
  if (!listed.ok())
    return listed.error();
  return found;
}

tools::Result<bool> S3Repo::IsDir(const tools::Context& ctx, std::string_view relative_path) const {
  auto [bucket, key] = GetBucketObjectName(relative_path);
  if (bucket.empty()) {
    // A bucket alone, as the file-system back end answers for a bucket directory.
    const std::string only = tools::CleanPath("/" + std::string(relative_path)).substr(1);
    if (only.empty())
      return false;
    auto exists = s3_.BucketExists(ctx, only);
    if (!exists.ok())
      return tools::Wrap(exists.error(), "repository s3SRepo IsDir range objectsCh failed");
    return *exists;
  }
  if (key.back() != '/')
    key += '/';
  auto found = HasPrefix(ctx, bucket, key);
  if (!found.ok())
    return tools::Wrap(found.error(), "repository s3SRepo IsDir range objectsCh failed");
  return *found;
}

tools::Status S3Repo::MoveAndOverwriteFile(const tools::Context& ctx,
                                           std::string_view source_bucket,
                                           std::string_view target_bucket,
                                           std::string_view source_name,
                                           std::string_view target_name) const {
  constexpr const char* kFailed = "repository s3SRepo MoveAndOverwriteFile CopyObject failed";
  tools::Status copied =
      s3_.CopyObject(ctx, source_bucket, source_name, target_bucket, target_name);
  if (copied.ok() || !s3::IsNoSuchKey(copied.error()))
    return copied.ok() ? copied : tools::Wrap(copied.error(), kFailed);
  // No object: an unpacked archive is a key prefix, whose objects are copied one by one over a
  // target tree that is removed first (as a file-system move replaces a directory).
  const std::string source_prefix = std::string(source_name) + "/";
  const std::string target_prefix = std::string(target_name) + "/";
  auto tree = HasPrefix(ctx, source_bucket, source_prefix);
  if (!tree.ok() || !*tree)
    return tools::Wrap(tree.ok() ? copied.error() : tree.error(), kFailed);
  if (tools::Status cleared = RemoveFolder(ctx, target_bucket, target_prefix); !cleared.ok())
    return tools::Wrap(cleared.error(), kFailed);
  tools::Status listed = s3_.ListObjects(
      ctx, source_bucket, {.prefix = source_prefix}, [&](const s3::ObjectInfo& object) {
        return s3_.CopyObject(ctx, source_bucket, object.key, target_bucket,
                              target_prefix + object.key.substr(source_prefix.size()));
      });
  if (!listed.ok())
    return tools::Wrap(listed.error(), kFailed);
  return tools::Ok();
}

tools::Status S3Repo::MoveAndOverwriteFileByPath(const tools::Context& ctx,
                                                 std::string_view source_relative_path,
                                                 std::string_view target_bucket,
                                                 std::string_view target_name) const {
  auto [bucket, key] = GetBucketObjectName(source_relative_path);
  return MoveAndOverwriteFile(ctx, bucket, target_bucket, key, target_name);
}

tools::Result<File> S3Repo::OpenFile(const tools::Context& ctx, std::string_view bucket,
                                     std::string_view name) const {
  auto reader = s3_.GetObject(ctx, bucket, name);
  if (!reader.ok())
    return tools::Wrap(reader.error(), "repository s3SRepo OpenFile GetObject failed");
  return File(std::make_unique<S3ObjectFile>(std::move(*reader)));
}

tools::Result<std::int64_t> S3Repo::SaveFile(const tools::Context& ctx, std::string_view bucket,
                                             std::string_view name, ByteSource& source) const {
  SourceReader reader(source);
  auto put = s3_.PutObject(ctx, bucket, name, reader, source.Length().value_or(-1));
  if (!put.ok())
    return tools::Wrap(put.error(), "repository s3SRepo SaveFile PutObject failed");
  return reader.total();
}

// Crash safety with several instances on one store and database. A mark is an empty object
// .pending/<name> in the object's bucket, put before the object and removed once the record
// committed or the object was removed again. A start-up cannot tell a mark of a process that
// died from one of a live instance still between placing its object and committing the record
// (neither the store nor a plain read of the database shows the uncommitted record), and
// removing the object of the second would lose a file whose record then commits. So a start-up
// acts on a mark at once only when the record is there (the mark goes, the object stays), and
// removes the object of a mark without a record only once the mark is older than any upload or
// unpack can take (pending_grace). Marks come from the store's clock and are compared with ours;
// clocks that sign requests are within minutes of each other, far inside the grace. The price:
// an object of a process that died stays until a start one grace later.
tools::Result<std::unique_ptr<PendingObject>> S3Repo::MarkPending(std::string_view bucket,
                                                                  std::string_view name) const {
  const std::string key = PendingKey(name);
  s3::MemoryReader empty("");
  auto put = s3_.PutObject(tools::Context::Background(), bucket, key, empty, 0);
  if (!put.ok())
    return tools::Wrap(put.error(), "repository s3SRepo MarkPending PutObject failed");
  return std::unique_ptr<PendingObject>(
      std::make_unique<PendingMark>(s3_, std::string(bucket), key));
}

tools::Result<std::vector<std::string>> S3Repo::RecoverInterrupted(
    const std::function<tools::Result<bool>(std::string_view relative_path)>& committed) const {
  const tools::Context& ctx = tools::Context::Background();
  auto buckets = s3_.ListBuckets(ctx);
  if (!buckets.ok())
    return tools::Wrap(buckets.error(), "repository s3SRepo RecoverInterrupted ListBuckets failed");
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> removed;
  for (const s3::BucketInfo& bucket : *buckets) {
    std::vector<s3::ObjectInfo> marks;
    tools::Status listed = s3_.ListObjects(
        ctx, bucket.name, {.prefix = std::string(kPendingPrefix)}, [&](const s3::ObjectInfo& mark) {
          marks.push_back(mark);
          return tools::Ok();
        });
    if (!listed.ok())
      return tools::Wrap(listed.error(),
                         "repository s3SRepo RecoverInterrupted ListObjects failed");
    for (const s3::ObjectInfo& mark : marks) {
      const std::string name = mark.key.substr(kPendingPrefix.size());
      const std::string rel = bucket.name + "/" + name;
      auto kept = committed(rel);
      if (!kept.ok())
        return tools::Wrap(kept.error(), "repository s3SRepo RecoverInterrupted committed failed");
      if (!*kept) {
        if (now - mark.last_modified < pending_grace_)
          continue;  // possibly a live instance's upload
        // The mark does not say whether a file or an unpacked tree was being made.
        tools::Status gone = s3_.RemoveObject(ctx, bucket.name, name);
        if (gone.ok())
          gone = RemoveFolder(ctx, bucket.name, name + "/");
        if (!gone.ok())
          return tools::Wrap(gone.error(),
                             "repository s3SRepo RecoverInterrupted RemoveObject failed");
        removed.push_back(rel);
      }
      if (tools::Status dropped = s3_.RemoveObject(ctx, bucket.name, mark.key); !dropped.ok())
        return tools::Wrap(dropped.error(),
                           "repository s3SRepo RecoverInterrupted RemoveObject failed");
    }
  }
  return removed;
}

tools::Result<FileInfo> S3Repo::Describe(const tools::Context& ctx, const std::string& bucket,
                                         const std::string& key, std::string_view op,
                                         std::optional<s3::ObjectInfo>* object) const {
  const std::string prefix = "repository s3SRepo " + std::string(op);
  // Fewer than two pieces name no object; the store is not asked for an empty bucket.
  if (bucket.empty())
    return tools::Error(prefix + " Stat failed: the path names no bucket and key");
  auto info = s3_.StatObject(ctx, bucket, key);
  if (info.ok() && object != nullptr)
    *object = *info;
  if (info.ok())
    return FileInfo{std::string(tools::LastPathElement(key)), info->size, false,
                    info->last_modified};
  if (!IsMissing(info.error()))
    return tools::Wrap(info.error(), prefix + " Stat failed");
  auto dir = HasPrefix(ctx, bucket, key + "/");
  if (!dir.ok()) {
    if (IsMissing(dir.error()))
      return NotFound(dir.error(), prefix + " Stat failed");
    return tools::Wrap(dir.error(), prefix + " ListObjects failed");
  }
  if (!*dir)
    return NotFound(info.error(), prefix + " Stat failed");
  // A directory object has no date of its own.
  return FileInfo{std::string(tools::LastPathElement(key)), 0, true, {}};
}

tools::Result<StoredObject> S3Repo::OpenObject(const tools::Context& ctx,
                                               std::string_view relative_path) const {
  if (relative_path.find('\0') != std::string_view::npos)
    return NotFound(tools::Error("the path holds a NUL byte"),
                    "repository s3SRepo OpenObject Stat failed");
  auto [bucket, key] = GetBucketObjectName(relative_path);
  std::optional<s3::ObjectInfo> object;
  auto info = Describe(ctx, bucket, key, "OpenObject", &object);
  if (!info.ok())
    return info.error();
  // Downloads stream the ranges they send (ReadStreamed): no window is fetched ahead, and every
  // range asks for the version that was looked up.
  s3::ObjectReader reader(s3_, ctx, bucket, key, 0, std::move(object));
  return StoredObject{File(std::make_unique<S3ObjectFile>(std::move(reader))), std::move(*info)};
}

tools::Result<FileInfo> S3Repo::StatObject(const tools::Context& ctx,
                                           std::string_view relative_path) const {
  if (relative_path.find('\0') != std::string_view::npos)
    return NotFound(tools::Error("the path holds a NUL byte"),
                    "repository s3SRepo StatObject Stat failed");
  auto [bucket, key] = GetBucketObjectName(relative_path);
  return Describe(ctx, bucket, key, "StatObject");
}

tools::Result<ScratchFile> S3Repo::CreateScratchFile() const {
  return CreateScratchFileIn(scratch_root_, "repository s3SRepo CreateScratchFile");
}

tools::Result<std::unique_ptr<FileRepo>> NewS3Repo(s3::Client client, std::string_view scratch_root,
                                                   ArchiveLimits archive_limits) {
  // Without a storage root the scratch files still need a local directory.
  const std::string root = scratch_root.empty() ? std::filesystem::temp_directory_path().string()
                                                : std::string(scratch_root);
  std::error_code failed;
  std::filesystem::create_directories(std::filesystem::path(root), failed);
  if (failed)
    return tools::Wrap(tools::Error::FromErrno(failed.value(), "mkdir", root),
                       "repository - NewFileRepo MkdirAll failed");
  if (auto tmp = OpenTemporaryDir(ConfinedDir(root)); !tmp.ok())
    return tools::Wrap(tmp.error(), "repository - NewFileRepo MkdirAll failed");
  return std::unique_ptr<FileRepo>(
      std::make_unique<S3Repo>(std::move(client), root, archive_limits));
}

}  // namespace file_storage::repository
