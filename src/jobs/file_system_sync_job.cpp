#include "src/jobs/file_system_sync_job.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "src/repository/fs_repo.hpp"
#include "src/repository/metadata.hpp"
#include "tools/core/path.hpp"
#include "tools/logging/system_logger.hpp"

namespace file_storage::jobs {
namespace {

using repository::BucketMetadata;
using repository::DirEntry;
using repository::FileMetadata;

// Objects found on disk without a record were not uploaded through the service: their
// uploader's name is unknown (and has no extension, so the record keeps the entry's own name).
constexpr std::string_view kUnknownOriginalName = "unknown";

tools::logging::SystemLogger& Log() {
  return tools::logging::DefaultSystemLogger();
}

}  // namespace

FileSystemSyncJob::FileSystemSyncJob(const repository::FileRepo& file_repo,
                                     repository::MetadataRepo& metadata_repo,
                                     std::size_t batch_size)
    : file_repo_(file_repo), metadata_repo_(metadata_repo), batch_size_(batch_size) {}

tools::Status FileSystemSyncJob::DoOnce(const UserContext& ctx) const {
  Log().InfofWithCtx(ctx, "background_tasks FileSystemSyncJob DoOnce started execution");
  // Instances that share the storage root synchronise one after the other, and never while a
  // cleanup pass removes objects: a pass that saw an object another one removes meanwhile would
  // record it again.
  auto lock = metadata_repo_.LockMaintenance(ctx, true);
  if (!lock.ok()) {
    return tools::Wrap(lock.error(),
                       "background_tasks FileSystemSyncJob DoOnce LockMaintenance failed");
  }

  // Buckets whose objects were synchronised from their records: the disk's side of the pass
  // would find nothing left to change in them.
  std::unordered_set<std::string> synced;
  tools::Status recorded =
      metadata_repo_.IterateBuckets(ctx, [&](const BucketMetadata& bucket) -> tools::Status {
        if (tools::Status done = SyncRecordedBucket(ctx, bucket); !done.ok()) {
          return done;
        }
        synced.insert(bucket.Name);
        return tools::Ok();
      });
  if (!recorded.ok()) {
    return tools::Wrap(recorded.error(),
                       "background_tasks FileSystemSyncJob DoOnce IterateBuckets failed");
  }

  auto entries = file_repo_.StorageReadDir();
  if (!entries.ok()) {
    return tools::Wrap(entries.error(),
                       "background_tasks FileSystemSyncJob DoOnce StorageReadDir failed");
  }
  if (tools::Status found = SyncBuckets(ctx, *entries, synced); !found.ok()) {
    return tools::Wrap(found.error(),
                       "background_tasks FileSystemSyncJob DoOnce syncBuckets failed");
  }

  Log().InfofWithCtx(ctx, "background_tasks FileSystemSyncJob DoOnce successfully executed");
  return tools::Ok();
}

tools::Status FileSystemSyncJob::SyncRecordedBucket(const UserContext& ctx,
                                                    const BucketMetadata& bucket) const {
  auto info = file_repo_.GetBucketInfo(bucket.Name);
  if (!info.ok()) {
    if (!info.error().IsNotExist()) {
      return tools::Wrap(info.error(), "background_tasks FileSystemSyncJob DoOnce Stat failed");
    }
    Log().WarningfWithCtx(ctx,
                          "background_tasks FileSystemSyncJob DoOnce found out of sync bucket: "
                          "%s; removing from metadata repo",
                          bucket.Name);
    // The bucket's file records go with it.
    if (tools::Status deleted = metadata_repo_.DeleteBucketMeta(ctx, bucket.Name); !deleted.ok()) {
      return tools::Wrap(deleted.error(),
                         "background_tasks FileSystemSyncJob DoOnce DeleteBucketMeta failed");
    }
  }
  if (tools::Status synced = SyncSingleBucket(ctx, bucket.Name); !synced.ok()) {
    return tools::Wrap(synced.error(),
                       "background_tasks FileSystemSyncJob DoOnce syncSingleBucket failed");
  }
  return tools::Ok();
}

tools::Status FileSystemSyncJob::SyncSingleBucket(const UserContext& ctx,
                                                  std::string_view bucket) const {
  // One listing of the directory serves both directions: a record whose name it holds needs no
  // question to the disk, only the others are asked about. A bucket's records are held whole by
  // their iteration anyway; its names cost no more.
  std::vector<DirEntry> listing;
  tools::Status read =
      file_repo_.BucketReadDirBatches(bucket, batch_size_, [&](std::span<const DirEntry> entries) {
        listing.insert(listing.end(), entries.begin(), entries.end());
        return tools::Ok();
      });
  // Position of each name in the listing, and whether the iteration has just shown its record:
  // the disk's side of the bucket need not ask about those again.
  std::unordered_map<std::string_view, std::size_t> on_disk;
  std::vector<bool> has_record(listing.size());
  if (read.ok()) {
    on_disk.reserve(listing.size());
    for (std::size_t i = 0; i < listing.size(); ++i)
      on_disk.emplace(listing[i].Name, i);
  }
  tools::Status recorded =
      metadata_repo_.IterateFiles(ctx, bucket, [&](const FileMetadata& file) -> tools::Status {
        if (auto seen = on_disk.find(file.Name); seen != on_disk.end()) {
          has_record[seen->second] = true;
          return tools::Ok();
        }
        auto info = file_repo_.GetFileInfo(ctx, bucket, file.Name);
        if (info.ok()) {
          return tools::Ok();
        }
        if (!info.error().IsNotExist()) {
          return tools::Wrap(info.error(),
                             "background_tasks FileSystemSyncJob syncSingleBucket GetFileInfo "
                             "failed");
        }
        Log().WarningfWithCtx(ctx,
                              "background_tasks FileSystemSyncJob syncSingleBucket found out of "
                              "sync file: %s; removing from metadata repo",
                              file.RelativePath);
        if (auto deleted = metadata_repo_.DeleteFileMeta(ctx, file.RelativePath); !deleted.ok()) {
          return tools::Wrap(deleted.error(),
                             "background_tasks FileSystemSyncJob syncSingleBucket DeleteFileMeta "
                             "failed");
        }
        return tools::Ok();
      });
  if (!recorded.ok()) {
    return tools::Wrap(recorded.error(),
                       "background_tasks FileSystemSyncJob syncSingleBucket IterateFiles failed");
  }
  std::vector<DirEntry> unrecorded;
  for (std::size_t i = 0; i < listing.size(); ++i) {
    if (!has_record[i]) {
      unrecorded.push_back(std::move(listing[i]));
    }
  }
  if (tools::Status found = SyncFiles(ctx, bucket, unrecorded, read); !found.ok()) {
    return tools::Wrap(found.error(),
                       "background_tasks FileSystemSyncJob syncSingleBucket syncFiles failed");
  }
  return tools::Ok();
}

tools::Status FileSystemSyncJob::SyncFiles(const UserContext& ctx, std::string_view bucket,
                                           std::span<const DirEntry> listing,
                                           const tools::Status& read) const {
  if (!read.ok()) {
    // A bucket whose directory is gone has nothing left to record.
    if (read.error().IsNotExist()) {
      return tools::Ok();
    }
    return tools::Wrap(read.error(),
                       "background_tasks FileSystemSyncJob syncFiles BucketReadDirNames failed");
  }
  for (std::size_t start = 0; start < listing.size(); start += batch_size_) {
    const auto batch = listing.subspan(start, std::min(batch_size_, listing.size() - start));
    if (tools::Status synced = SyncFileBatch(ctx, bucket, batch); !synced.ok()) {
      return synced;
    }
  }
  return tools::Ok();
}

tools::Status FileSystemSyncJob::SyncFileBatch(const UserContext& ctx, std::string_view bucket,
                                               std::span<const DirEntry> entries) const {
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  for (const DirEntry& entry : entries) {
    paths.push_back(tools::JoinPath({bucket, entry.Name}));
  }
  auto existing = metadata_repo_.GetExistingRelativePaths(ctx, paths);
  if (!existing.ok()) {
    return tools::Wrap(
        existing.error(),
        "background_tasks FileSystemSyncJob syncFiles GetFileMetaByRelativePath failed");
  }
  const std::unordered_set<std::string> recorded(existing->begin(), existing->end());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& path = paths[i];
    if (recorded.contains(path)) {
      continue;
    }
    Log().WarningfWithCtx(ctx,
                          "background_tasks FileSystemSyncJob syncFiles found out of sync file: "
                          "%s; adding to metadata repo",
                          path);
    const FileMetadata meta = repository::NewFileMetadata(
        kUnknownOriginalName, bucket, entries[i].Name, entries[i].IsDir, false, 0);
    // Another instance may have recorded the object since the check above: its record stays.
    if (tools::Status saved = metadata_repo_.AddFileMetaIfMissing(ctx, meta); !saved.ok()) {
      return tools::Wrap(saved.error(),
                         "background_tasks FileSystemSyncJob syncFiles SaveNewFileMeta failed");
    }
  }
  return tools::Ok();
}

tools::Status FileSystemSyncJob::SyncBuckets(const UserContext& ctx,
                                             const std::vector<DirEntry>& entries,
                                             const std::unordered_set<std::string>& synced) const {
  for (const DirEntry& entry : entries) {
    // The service's own scratch space for uploads in progress: neither a bucket nor a stray.
    if (entry.Name == repository::kTemporaryDirName) {
      continue;
    }
    if (!entry.IsDir) {
      Log().WarningfWithCtx(ctx,
                            "background_tasks FileSystemSyncJob syncBuckets found out of sync "
                            "file in buckets' storage: %s",
                            entry.Name);
      continue;
    }
    auto existing = metadata_repo_.GetBucketMeta(ctx, entry.Name);
    if (!existing.ok()) {
      return tools::Wrap(existing.error(),
                         "background_tasks FileSystemSyncJob syncBuckets GetBucketMeta failed");
    }
    if (!existing->found) {
      Log().WarningfWithCtx(ctx,
                            "background_tasks FileSystemSyncJob syncBuckets found out of sync "
                            "bucket: %s; adding to metadata repo",
                            entry.Name);
      // Made by nobody's request, so it joins the system buckets that take uploads.
      const BucketMetadata meta = repository::NewBucketMeta(entry.Name, false);
      if (tools::Status saved = metadata_repo_.SaveNewBucketMeta(ctx, meta); !saved.ok()) {
        return tools::Wrap(saved.error(),
                           "background_tasks FileSystemSyncJob syncBuckets SaveNewBucketMeta "
                           "failed");
      }
    }
    if (!existing->found || !synced.contains(entry.Name)) {
      if (tools::Status done = SyncSingleBucket(ctx, entry.Name); !done.ok()) {
        return tools::Wrap(done.error(),
                           "background_tasks FileSystemSyncJob syncBuckets syncSingleBucket "
                           "failed");
      }
    }
  }
  return tools::Ok();
}

std::unique_ptr<FileSystemSyncJob> NewFileSystemSyncJob(const repository::FileRepo& file_repo,
                                                        repository::MetadataRepo& metadata_repo) {
  return std::make_unique<FileSystemSyncJob>(file_repo, metadata_repo);
}

}  // namespace file_storage::jobs
