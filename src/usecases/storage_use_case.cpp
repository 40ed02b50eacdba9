/*
 * Holds the steps that the storage operations share: changing an existing record and creating a
 * new object with its record. Changes go through updateRecord, which locks, edits and saves one
 * row inside InTransaction. Creation goes through createObject, which marks the object pending,
 * makes it, saves the record and then settles the mark, or discards the object on failure. The
 * order in createObject is what keeps a record from appearing before its object is complete.
 */
#include "src/usecases/storage_use_case.hpp"

#include "tools/core/fault_point.hpp"
#include "tools/errors/service_error.hpp"
#include "tools/logging/system_logger.hpp"

namespace file_storage::usecases {

StorageUseCase::StorageUseCase(const s3::Client& s3, const repository::db::Injector& db_injector,
                               repository::MetadataRepo& metadata_repo,
                               const repository::FileRepo& file_repo, bool s3_enabled)
    : s3_(s3),
      db_injector_(db_injector),
      metadata_repo_(metadata_repo),
      file_repo_(file_repo),
      s3_enabled_(s3_enabled) {}

// Transaction reports a failure of fn and a failure of its own through the same status. The flag
// tells them apart, so fn's error is not wrapped a second time with the commit message.
tools::Status StorageUseCase::InTransaction(const UserContext& ctx,
                                            const repository::db::Injector::Operation& fn,
                                            std::string_view commit_failed) const {
  bool fn_failed = false;
  tools::Status result = db_injector_.Transaction(ctx, [&](const UserContext& tx) {
    tools::Status status = fn(tx);
    fn_failed = !status.ok();
    return status;
  });
  if (result.ok() || fn_failed)
    return result;
  return tools::Wrap(result.error(), std::string(commit_failed));
}

// Must be given the context of an open transaction, because the row lock lasts as long as that
// transaction. A missing record is a successful answer with found unset.
tools::Result<repository::Found<FileMetadata>> StorageUseCase::lockRecord(
    const UserContext& tx, std::string_view relative_path, std::string_view op) const {
  auto found = metadata_repo_.GetFileMetaByRelativePathForUpdate(tx, relative_path);
  if (!found.ok())
    return tools::Wrap(found.error(), "use_cases useCase " + std::string(op) +
                                          " GetFileMetaByRelativePath failed");
  return found;
}

// `change` edits a copy and cannot report failure. A change that must not be lost to a concurrent
// writer, such as the usage counter's increment, relies on the read and the save both using tx.
tools::Status StorageUseCase::updateRecord(const UserContext& ctx, std::string_view relative_path,
                                           std::string_view op,
                                           const std::function<void(FileMetadata&)>& change) const {
  const std::string prefix = "use_cases useCase " + std::string(op);
  return InTransaction(
      ctx,
      [&](const UserContext& tx) -> tools::Status {
        auto found = lockRecord(tx, relative_path, op);
        if (!found.ok())
          return found.error();
        if (!found->found)
          return FileInfoNotFound();
        FileMetadata meta = found->value;
        change(meta);
        if (tools::Status saved = metadata_repo_.SaveNewFileMeta(tx, meta); !saved.ok())
          return tools::Wrap(saved.error(), prefix + " SaveNewFileMeta failed");
        return tools::Ok();
      },
      prefix + " Transaction failed");
}

tools::Status StorageUseCase::createObject(const UserContext& ctx, const FileMetadata& meta,
                                           std::string_view op,
                                           const repository::db::Injector::Operation& make) const {
  const std::string prefix = "use_cases useCase " + std::string(op);
  // The mark has to exist before `make` writes anything, or a crash during the write would leave
  // an object that the next start does not know to remove.
  auto pending = file_repo_.MarkPending(meta.BucketName, meta.Name);
  if (!pending.ok())
    return tools::Wrap(pending.error(), prefix + " MarkPending failed");
  // The object first, then its record in one autocommitted statement: the record appears only
  // once its object is complete, as a transaction around both would have it, but with one round
  // trip to the database instead of three and no connection held while the object is written.
  tools::Status result = make(ctx);
  // A failed `make` skips the save, and both kinds of failure then share the cleanup below.
  if (result.ok()) {
    tools::FaultPoint("before-commit");
    if (tools::Status saved = metadata_repo_.SaveNewFileMeta(ctx, meta); !saved.ok())
      result = tools::Wrap(saved.error(), prefix + " SaveNewFileMeta failed");
  }
  if (result.ok()) {
    (*pending)->Settle();
    // The mark is settled after the save succeeded; settling earlier would leave a crash in
    // between without its cleanup.
    return tools::Ok();
  }
  // The record was not stored: the object, or what `make` left of it, must not stay behind.
  // When it cannot be removed now, the mark stays and the next start removes it.
  if (DiscardObject(ctx, meta))
    (*pending)->Settle();
  return tools::Wrap(result.error(), prefix + " Transaction failed");
}

// The removal error is logged rather than returned, so createObject can still report the failure
// that caused the cleanup. The result decides whether the pending mark may be settled.
bool StorageUseCase::DiscardObject(const UserContext& ctx, const FileMetadata& meta) const {
  tools::Status removed = file_repo_.DeleteFile(ctx, meta);
  if (!removed.ok())
    tools::logging::DefaultSystemLogger().ErrorfWithCtx(
        ctx, "use_cases useCase removing %q after a rolled-back write failed: %v",
        meta.RelativePath, removed.error());
  return removed.ok();
}

tools::Error FileInfoNotFound() {
  return tools::MakeError(tools::NotFoundError("fileInfo not found"));
}

// Callers get the interface type and own the object; the repositories and clients passed in are
// held by reference.
std::unique_ptr<UseCase> NewUseCase(const s3::Client& s3,
                                    const repository::db::Injector& db_injector,
                                    repository::MetadataRepo& metadata_repo,
                                    const repository::FileRepo& file_repo, bool s3_enabled) {
  return std::make_unique<StorageUseCase>(s3, db_injector, metadata_repo, file_repo, s3_enabled);
}

}  // namespace file_storage::usecases
