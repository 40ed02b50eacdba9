#include "src/jobs/file_system_sync_job.hpp"

#include <optional>
#include <string>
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

FileSystemSyncJob::FileSystemSyncJob(std::shared_ptr<repository::FileRepo> file_repo,
                                     std::shared_ptr<repository::MetadataRepo> metadata_repo,
                                     std::size_t batch_size)
    : file_repo_(std::move(file_repo)),
      metadata_repo_(std::move(metadata_repo)),
      batch_size_(batch_size) {}

tools::Status FileSystemSyncJob::DoOnce(const UserContext& ctx) const {
  Log().InfofWithCtx(ctx, "background_tasks FileSystemSyncJob DoOnce started execution");

  tools::Status recorded = metadata_repo_->IterateBuckets(
      ctx, [&](const BucketMetadata& bucket) { return SyncRecordedBucket(ctx, bucket); });
  if (!recorded.ok()) {
    return tools::Wrap(recorded.error(),
                       "background_tasks FileSystemSyncJob DoOnce IterateBuckets failed");
  }

  auto entries = file_repo_->StorageReadDir();
  if (!entries.ok()) {
    return tools::Wrap(entries.error(),
                       "background_tasks FileSystemSyncJob DoOnce StorageReadDir failed");
  }
  if (tools::Status found = SyncBuckets(ctx, *entries); !found.ok()) {
    return tools::Wrap(found.error(),
                       "background_tasks FileSystemSyncJob DoOnce syncBuckets failed");
  }

  Log().InfofWithCtx(ctx, "background_tasks FileSystemSyncJob DoOnce successfully executed");
  return tools::Ok();
}

tools::Status FileSystemSyncJob::SyncRecordedBucket(const UserContext& ctx,
                                                    const BucketMetadata& bucket) const {
  auto info = file_repo_->GetBucketInfo(bucket.Name);
  if (!info.ok()) {
    if (!info.error().IsNotExist()) {
      return tools::Wrap(info.error(), "background_tasks FileSystemSyncJob DoOnce Stat failed");
    }
    Log().WarningfWithCtx(ctx,
                          "background_tasks FileSystemSyncJob DoOnce found out of sync bucket: "
                          "%s; removing from metadata repo",
                          bucket.Name);
    // The bucket's file records go with it.
    if (tools::Status deleted = metadata_repo_->DeleteBucketMeta(ctx, bucket.Name); !deleted.ok()) {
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
  tools::Status recorded =
      metadata_repo_->IterateFiles(ctx, bucket, [&](const FileMetadata& file) -> tools::Status {
        auto info = file_repo_->GetFileInfo(ctx, bucket, file.Name);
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
        if (auto deleted = metadata_repo_->DeleteFileMeta(ctx, file.RelativePath); !deleted.ok()) {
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
  if (tools::Status found = SyncFiles(ctx, bucket); !found.ok()) {
    return tools::Wrap(found.error(),
                       "background_tasks FileSystemSyncJob syncSingleBucket syncFiles failed");
  }
  return tools::Ok();
}

tools::Status FileSystemSyncJob::SyncFiles(const UserContext& ctx, std::string_view bucket) const {
  // A failure of this job's own steps ends the read and comes out as it is, without the
  // reading step's message.
  std::optional<tools::Error> failed;
  tools::Status read = file_repo_->BucketReadDirBatches(
      bucket, batch_size_, [&](std::span<const DirEntry> entries) -> tools::Status {
        tools::Status synced = SyncFileBatch(ctx, bucket, entries);
        if (!synced.ok()) {
          failed = synced.error();
        }
        return synced;
      });
  if (failed) {
    return *failed;
  }
  if (!read.ok()) {
    // A bucket whose directory is gone has nothing left to record.
    if (read.error().IsNotExist()) {
      return tools::Ok();
    }
    return tools::Wrap(read.error(),
                       "background_tasks FileSystemSyncJob syncFiles BucketReadDirNames failed");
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
  auto existing = metadata_repo_->GetExistingRelativePaths(ctx, paths);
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
    if (tools::Status saved = metadata_repo_->SaveNewFileMeta(ctx, meta); !saved.ok()) {
      return tools::Wrap(saved.error(),
                         "background_tasks FileSystemSyncJob syncFiles SaveNewFileMeta failed");
    }
  }
  return tools::Ok();
}

tools::Status FileSystemSyncJob::SyncBuckets(const UserContext& ctx,
                                             const std::vector<DirEntry>& entries) const {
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
    auto existing = metadata_repo_->GetBucketMeta(ctx, entry.Name);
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
      if (tools::Status saved = metadata_repo_->SaveNewBucketMeta(ctx, meta); !saved.ok()) {
        return tools::Wrap(saved.error(),
                           "background_tasks FileSystemSyncJob syncBuckets SaveNewBucketMeta "
                           "failed");
      }
    }
    if (tools::Status synced = SyncSingleBucket(ctx, entry.Name); !synced.ok()) {
      return tools::Wrap(synced.error(),
                         "background_tasks FileSystemSyncJob syncBuckets syncSingleBucket failed");
    }
  }
  return tools::Ok();
}

std::shared_ptr<FileSystemSyncJob> NewFileSystemSyncJob(
    std::shared_ptr<repository::FileRepo> file_repo,
    std::shared_ptr<repository::MetadataRepo> metadata_repo) {
  return std::make_shared<FileSystemSyncJob>(std::move(file_repo), std::move(metadata_repo));
}

}  // namespace file_storage::jobs
