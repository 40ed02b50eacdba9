#include "src/repository/metadata_repo.hpp"

#include <pqxx/result>
#include <pqxx/row>

#include "tools/core/path.hpp"
#include "tools/db/params.hpp"
#include "tools/db/tx.hpp"

namespace file_storage::repository {
namespace {

constexpr std::string_view kSelectBucket =
    "SELECT * FROM bucket_metadata WHERE name = $1 ORDER BY name LIMIT 1";
constexpr std::string_view kSelectFile =
    "SELECT * FROM file_metadata WHERE relative_path = $1 ORDER BY relative_path LIMIT 1";
constexpr std::string_view kSelectFileForUpdate =
    "SELECT * FROM file_metadata WHERE relative_path = $1 ORDER BY relative_path LIMIT 1 "
    "FOR UPDATE";
constexpr std::string_view kSelectExistingPaths =
    "SELECT relative_path FROM file_metadata WHERE relative_path = ANY($1::text[])";
// The same answer as the first row of view_bucket_metadata ordered by len and name, from the
// counts the triggers keep: a few rows per bucket instead of every file row.
constexpr std::string_view kSelectMinLenSystemBucket =
    "SELECT b.name, b.create_date, b.created_by_user, coalesce(sum(c.len), 0)::bigint AS len "
    "FROM bucket_metadata b LEFT JOIN bucket_file_count c ON c.bucket_name = b.name "
    "WHERE b.created_by_user = $1 GROUP BY b.name ORDER BY len ASC, b.name LIMIT 1";
constexpr std::string_view kInsertFile =
    "INSERT INTO file_metadata (relative_path, create_date, name, original_name, bucket_name, "
    "is_directory, is_temporary, time_to_live_ns, num_usages) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)";
// The insert that becomes an update of every column when a row with the key exists.
const std::string kUpsertFile =
    std::string(kInsertFile) +
    " ON CONFLICT (relative_path) DO UPDATE SET create_date = excluded.create_date, "
    "name = excluded.name, original_name = excluded.original_name, "
    "bucket_name = excluded.bucket_name, is_directory = excluded.is_directory, "
    "is_temporary = excluded.is_temporary, time_to_live_ns = excluded.time_to_live_ns, "
    "num_usages = excluded.num_usages";
constexpr std::string_view kInsertBucket =
    "INSERT INTO bucket_metadata (name, create_date, created_by_user) VALUES ($1, $2, $3)";
constexpr std::string_view kDeleteBucket = "DELETE FROM bucket_metadata WHERE name = $1";
constexpr std::string_view kDeleteFile =
    "delete from file_metadata where relative_path = $1 returning *";
constexpr std::string_view kIterateBuckets = "select * from bucket_metadata";
constexpr std::string_view kIterateFiles = "select * from file_metadata where bucket_name = $1";
constexpr std::string_view kIterateTmpFiles =
    "select * from file_metadata where is_temporary = true for update";
// Advisory locks of this service; the keys only need to differ from each other and from those
// of other programs on the same database.
constexpr std::int64_t kSystemBucketCreationLock = 0x66732d6275636b74;  // "fs-buckt"
constexpr std::int64_t kMaintenanceLock = 0x66732d6d61696e74;           // "fs-maint"
constexpr std::string_view kAdvisoryXactLock = "SELECT pg_advisory_xact_lock($1::bigint)";
constexpr std::string_view kTryAdvisoryXactLock = "SELECT pg_try_advisory_xact_lock($1::bigint)";
constexpr std::string_view kInsertServiceMetadata =
    "INSERT INTO service_metadata (type) VALUES ($1)";
constexpr std::string_view kDeleteServiceMetadata = "DELETE FROM service_metadata WHERE type = $1";
constexpr std::string_view kCountServiceMetadata =
    "SELECT count(*) FROM service_metadata WHERE type = $1";

// Columns may hold NULL (rows older than a migration, a bucket set null): read as zero values.
std::string TextField(const pqxx::row& row, const char* column) {
  const pqxx::field f = row[column];
  return f.is_null() ? std::string() : f.as<std::string>();
}

bool BoolField(const pqxx::row& row, const char* column) {
  const pqxx::field f = row[column];
  return f.is_null() ? false : f.as<bool>();
}

std::int64_t IntField(const pqxx::row& row, const char* column) {
  const pqxx::field f = row[column];
  return f.is_null() ? 0 : f.as<std::int64_t>();
}

Timestamp TimeField(const pqxx::row& row, const char* column) {
  const pqxx::field f = row[column];
  if (f.is_null()) {
    return Timestamp{};
  }
  auto t = tools::db::ParseTimestamp(f.c_str());
  if (!t.ok()) {
    throw std::runtime_error(t.error().Text());
  }
  return *t;
}

void Read(const pqxx::row& row, BucketMetadata& out) {
  out.Name = TextField(row, "name");
  out.CreateDate = TimeField(row, "create_date");
  out.CreatedByUser = BoolField(row, "created_by_user");
}

void Read(const pqxx::row& row, ViewBucketMetadata& out) {
  Read(row, static_cast<BucketMetadata&>(out));
  out.Len = IntField(row, "len");
}

void Read(const pqxx::row& row, FileMetadata& out) {
  out.RelativePath = TextField(row, "relative_path");
  out.CreateDate = TimeField(row, "create_date");
  out.Name = TextField(row, "name");
  out.OriginalName = TextField(row, "original_name");
  out.BucketName = TextField(row, "bucket_name");
  out.IsDirectory = BoolField(row, "is_directory");
  out.Temporary = BoolField(row, "is_temporary");
  out.TimeToLiveNs = IntField(row, "time_to_live_ns");
  out.NumUsages = IntField(row, "num_usages");
}

// A fresh record from a row; reading never throws past here.
template <class T>
tools::Result<T> Scan(const pqxx::row& row) {
  try {
    T out;
    Read(row, out);
    return out;
  } catch (const std::exception& e) {
    return tools::Error(std::string("scan row: ") + e.what());
  }
}

tools::db::Params FileParams(const FileMetadata& m) {
  return {m.RelativePath, m.CreateDate, m.Name,         m.OriginalName, m.BucketName,
          m.IsDirectory,  m.Temporary,  m.TimeToLiveNs, m.NumUsages};
}

// The first two pieces of a slash path, path-joined; none when the path has fewer pieces.
std::optional<std::string> LookupPath(std::string_view path) {
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view first = path.substr(0, slash);
  std::string_view second = path.substr(slash + 1);
  second = second.substr(0, second.find('/'));
  return tools::JoinPath({first, second});
}

// An advisory lock held by an open transaction that does nothing else; rolled back on release.
class TxLock final : public InstanceLock {
 public:
  explicit TxLock(std::shared_ptr<tools::db::Tx> tx) : tx_(std::move(tx)) {}
  ~TxLock() override { (void)tx_->Rollback(); }

 private:
  std::shared_ptr<tools::db::Tx> tx_;
};

class SqlMetadataRepo final : public MetadataRepo {
 public:
  explicit SqlMetadataRepo(const db::Extractor& extractor) : extractor_(extractor) {}

  tools::Result<Found<BucketMetadata>> GetBucketMeta(const UserContext& ctx,
                                                     std::string_view name) override {
    return First<BucketMetadata>(ctx, kSelectBucket, {name},
                                 "repository metadataRepo GetBucketMeta First failed");
  }

  tools::Result<Found<FileMetadata>> GetFileMetaByRelativePath(
      const UserContext& ctx, std::string_view relative_path) override {
    return FileByPath(ctx, relative_path, kSelectFile,
                      "repository metadataRepo GetFileMetaByRelativePath First failed");
  }

  tools::Result<Found<FileMetadata>> GetFileMetaByRelativePathForUpdate(
      const UserContext& ctx, std::string_view relative_path) override {
    return FileByPath(ctx, relative_path, kSelectFileForUpdate,
                      "repository metadataRepo GetFileMetaByRelativePathForUpdate First failed");
  }

  tools::Result<std::vector<std::string>> GetExistingRelativePaths(
      const UserContext& ctx, std::span<const std::string> relative_paths) override {
    auto rows = extractor_.ExtractDB(ctx)->Exec(ctx, kSelectExistingPaths,
                                                {tools::db::Param::TextArray(relative_paths)});
    if (!rows.ok()) {
      return tools::Wrap(rows.error(),
                         "repository metadataRepo GetExistingRelativePaths Query failed");
    }
    std::vector<std::string> existing;
    existing.reserve(rows->size());
    for (const pqxx::row& row : *rows) {
      existing.push_back(TextField(row, "relative_path"));
    }
    return existing;
  }

  tools::Result<Found<ViewBucketMetadata>> GetMinLenSystemBucket(const UserContext& ctx) override {
    return First<ViewBucketMetadata>(ctx, kSelectMinLenSystemBucket, {false},
                                     "repository metadataRepo GetMinLenSystemBucket First failed");
  }

  tools::Status SaveNewFileMeta(const UserContext& ctx, const FileMetadata& meta) override {
    constexpr const char* kFailed = "repository metadataRepo SaveNewFileMeta Save failed";
    auto handle = extractor_.ExtractDB(ctx);
    const tools::db::Params params = FileParams(meta);
    if (meta.RelativePath.empty()) {
      return Check(handle->Exec(ctx, kInsertFile, params), kFailed);
    }
    // One statement whether the row exists or not: a new record (every upload) costs a single
    // round trip instead of an update that finds nothing followed by the insert.
    return Check(handle->Exec(ctx, kUpsertFile, params), kFailed);
  }

  tools::Status SaveNewBucketMeta(const UserContext& ctx, const BucketMetadata& meta) override {
    return Check(extractor_.ExtractDB(ctx)->Exec(ctx, kInsertBucket,
                                                 {meta.Name, meta.CreateDate, meta.CreatedByUser}),
                 "repository metadataRepo SaveNewBucketMeta Create failed");
  }

  tools::Status DeleteBucketMeta(const UserContext& ctx, std::string_view name) override {
    return Check(extractor_.ExtractDB(ctx)->Exec(ctx, kDeleteBucket, {name}),
                 "repository metadataRepo DeleteBucketMeta Delete failed");
  }

  tools::Result<std::vector<FileMetadata>> DeleteFileMeta(const UserContext& ctx,
                                                          std::string_view relative_path) override {
    auto rows = extractor_.ExtractDB(ctx)->Exec(ctx, kDeleteFile, {relative_path});
    if (!rows.ok()) {
      return tools::Wrap(rows.error(), "repository metadataRepo DeleteFileMeta Raw failed");
    }
    std::vector<FileMetadata> deleted;
    deleted.reserve(rows->size());
    for (const pqxx::row& row : *rows) {
      auto meta = Scan<FileMetadata>(row);
      if (!meta.ok()) {
        return tools::Wrap(meta.error(), "repository metadataRepo DeleteFileMeta Scan failed");
      }
      deleted.push_back(std::move(*meta));
    }
    return deleted;
  }

  tools::Status IterateBuckets(const UserContext& ctx,
                               const Callback<BucketMetadata>& callback) override {
    return Iterate<BucketMetadata>(ctx, kIterateBuckets, {}, "IterateBuckets", callback);
  }

  tools::Status IterateFiles(const UserContext& ctx, std::string_view bucket_name,
                             const Callback<FileMetadata>& callback) override {
    return Iterate<FileMetadata>(ctx, kIterateFiles, {bucket_name}, "IterateFiles", callback);
  }

  tools::Status IterateTmpFilesForUpdate(const UserContext& ctx,
                                         const Callback<FileMetadata>& callback) override {
    return Iterate<FileMetadata>(ctx, kIterateTmpFiles, {}, "IterateTmpFilesForUpdate", callback);
  }

  tools::Status LockSystemBucketCreation(const UserContext& ctx) override {
    return Check(
        extractor_.ExtractDB(ctx)->Exec(ctx, kAdvisoryXactLock, {kSystemBucketCreationLock}),
        "repository metadataRepo LockSystemBucketCreation Exec failed");
  }

  tools::Result<std::unique_ptr<InstanceLock>> LockMaintenance(const UserContext& ctx,
                                                               bool wait) override {
    constexpr const char* kFailed = "repository metadataRepo LockMaintenance Exec failed";
    auto pool = extractor_.ExtractDB(ctx)->Pool();
    if (!pool.ok()) {
      return tools::Wrap(pool.error(), "repository metadataRepo LockMaintenance DB failed");
    }
    // A transaction-scoped lock: it ends with the transaction, whatever way that ends.
    auto tx = (*pool)->Begin(ctx);
    if (!tx.ok()) {
      return tools::Wrap(tx.error(), kFailed);
    }
    auto taken =
        (*tx)->Exec(ctx, wait ? kAdvisoryXactLock : kTryAdvisoryXactLock, {kMaintenanceLock});
    if (!taken.ok()) {
      return tools::Wrap(taken.error(), kFailed);
    }
    try {
      if (!wait && !taken->at(0).at(0).as<bool>()) {
        return std::unique_ptr<InstanceLock>();
      }
    } catch (const std::exception& e) {
      return tools::Wrap(tools::Error(std::string("scan row: ") + e.what()), kFailed);
    }
    return std::unique_ptr<InstanceLock>(std::make_unique<TxLock>(std::move(*tx)));
  }

  tools::Status AddServiceMetadata(const tools::Context& ctx, std::string_view type) override {
    return Unwrapped(extractor_.ExtractDB(ctx)->Exec(ctx, kInsertServiceMetadata, {type}));
  }

  tools::Status DeleteServiceMetadata(const tools::Context& ctx, std::string_view type) override {
    return Unwrapped(extractor_.ExtractDB(ctx)->Exec(ctx, kDeleteServiceMetadata, {type}));
  }

  tools::Result<bool> ExistsServiceMetadata(const tools::Context& ctx,
                                            std::string_view type) override {
    auto rows = extractor_.ExtractDB(ctx)->Exec(ctx, kCountServiceMetadata, {type});
    if (!rows.ok()) {
      return rows.error();
    }
    try {
      return rows->at(0).at(0).as<std::int64_t>() > 0;
    } catch (const std::exception& e) {
      return tools::Error(std::string("scan row: ") + e.what());
    }
  }

 private:
  tools::Result<Found<FileMetadata>> FileByPath(const UserContext& ctx, std::string_view path,
                                                std::string_view sql, const char* failed) {
    const auto key = LookupPath(path);
    if (!key) {
      return Found<FileMetadata>{};
    }
    return First<FileMetadata>(ctx, sql, {*key}, failed);
  }

  static tools::Status Check(const tools::Result<pqxx::result>& r, const char* failed) {
    return r.ok() ? tools::Ok() : tools::Status(tools::Wrap(r.error(), failed));
  }

  static tools::Status Unwrapped(const tools::Result<pqxx::result>& r) {
    return r.ok() ? tools::Ok() : tools::Status(r.error());
  }

  template <class T>
  tools::Result<Found<T>> First(const UserContext& ctx, std::string_view sql,
                                const tools::db::Params& params, const char* failed) {
    auto rows = extractor_.ExtractDB(ctx)->Exec(ctx, sql, params);
    if (!rows.ok()) {
      return tools::Wrap(rows.error(), failed);
    }
    if (rows->empty()) {
      return Found<T>{};
    }
    auto value = Scan<T>(rows->front());
    if (!value.ok()) {
      return tools::Wrap(value.error(), failed);
    }
    return Found<T>{std::move(*value), true};
  }

  // The query runs on a pooled connection of its own, outside any transaction ctx carries, and
  // is read to the end before the first callback: a callback may then write, in ctx's
  // transaction or outside, without waiting for this statement or its row locks.
  template <class T>
  tools::Status Iterate(const UserContext& ctx, std::string_view sql,
                        const tools::db::Params& params, const std::string& operation,
                        const Callback<T>& callback) {
    const std::string prefix = "repository metadataRepo " + operation;
    auto pool = extractor_.ExtractDB(ctx)->Pool();
    if (!pool.ok()) {
      return tools::Wrap(pool.error(), prefix + " DB failed");
    }
    auto rows = (*pool)->Exec(ctx, sql, params);
    if (!rows.ok()) {
      return tools::Wrap(rows.error(), prefix + " Query failed");
    }
    for (const pqxx::row& row : *rows) {
      auto value = Scan<T>(row);
      if (!value.ok()) {
        return tools::Wrap(value.error(), prefix + " ScanRows failed");
      }
      if (tools::Status done = callback(*value); !done.ok()) {
        return tools::Wrap(done.error(), prefix + " callback failed");
      }
    }
    return tools::Ok();
  }

  const db::Extractor& extractor_;
};

}  // namespace

std::unique_ptr<MetadataRepo> NewObjectsMetadataRepo(const db::Extractor& extractor) {
  return std::make_unique<SqlMetadataRepo>(extractor);
}

}  // namespace file_storage::repository
