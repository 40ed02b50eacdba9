/*
 * Carries out the metadata operations as PostgreSQL statements with bound parameters. Most
 * operations run on the handle the extractor gives for their context, so they take part in its
 * transaction, and rows become records through Scan, which picks the Read overload for the record
 * type. Single lookups go through First. Iterate, which serves the passes over many rows, takes a
 * pooled connection instead, and LockMaintenance opens a transaction of its own that TxLock keeps
 * open. Between calls the repository holds nothing but the reference to the extractor.
 */
#include "src/repository/metadata_repo.hpp"

#include "tools/core/path.hpp"
#include "tools/db/params.hpp"
#include "tools/db/rows.hpp"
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
// The paths travel as one array parameter, so the statement text is the same for any number of
// them. A path without a row is simply absent from the answer, a path given twice comes back once,
// and the order of the rows is not fixed.
constexpr std::string_view kSelectExistingPaths =
    "SELECT relative_path FROM file_metadata WHERE relative_path = ANY($1::text[])";
// The same answer as the first row of view_bucket_metadata ordered by len and name, from the
// counts the triggers keep: a few rows per bucket instead of every file row. The counts are
// summed per bucket before the join: with many buckets, each with a count row per server
// process, that costs the database a third less than summing the joined rows.
constexpr std::string_view kSelectMinLenSystemBucket =
    "SELECT b.name, b.create_date, b.created_by_user, coalesce(c.len, 0)::bigint AS len "
    "FROM bucket_metadata b LEFT JOIN (SELECT bucket_name, sum(len) AS len FROM bucket_file_count "
    "GROUP BY bucket_name) c ON c.bucket_name = b.name "
    "WHERE b.created_by_user = $1 ORDER BY len ASC, b.name LIMIT 1";
// The column order here is the order FileParams fills in, $1 to $9. The two ON CONFLICT statements
// below are built on this text, so a new column has to be added here, in FileParams, in the update
// list of kUpsertFile and in Read for FileMetadata.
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
// The insert that leaves an existing row with the key alone.
const std::string kInsertFileIfMissing =
    std::string(kInsertFile) + " ON CONFLICT (relative_path) DO NOTHING";
constexpr std::string_view kInsertBucket =
    "INSERT INTO bucket_metadata (name, create_date, created_by_user) VALUES ($1, $2, $3)";
constexpr std::string_view kDeleteBucket = "DELETE FROM bucket_metadata WHERE name = $1";
// The returning clause hands back the removed rows, so DeleteFileMeta needs no select beforehand,
// and no other writer can change a row between reading and deleting it.
constexpr std::string_view kDeleteFile =
    "delete from file_metadata where relative_path = $1 returning *";
constexpr std::string_view kIterateBuckets = "select * from bucket_metadata";
constexpr std::string_view kIterateFiles = "select * from file_metadata where bucket_name = $1";
// The lock clause makes the query wait for transactions that hold one of these rows, so the values
// read are those left after they end.
constexpr std::string_view kIterateTmpFiles =
    "select * from file_metadata where is_temporary = true for update";
// Advisory locks of this service; the keys only need to differ from each other and from those
// of other programs on the same database.
constexpr std::int64_t kSystemBucketCreationLock = 0x66732d6275636b74;  // "fs-buckt"
constexpr std::int64_t kMaintenanceLock = 0x66732d6d61696e74;           // "fs-maint"
constexpr std::string_view kAdvisoryXactLock = "SELECT pg_advisory_xact_lock($1::bigint)";
// Unlike the waiting form, this one returns at once with a boolean: true when the lock was taken,
// false when another session holds it.
constexpr std::string_view kTryAdvisoryXactLock = "SELECT pg_try_advisory_xact_lock($1::bigint)";
constexpr std::string_view kInsertServiceMetadata =
    "INSERT INTO service_metadata (type) VALUES ($1)";
constexpr std::string_view kDeleteServiceMetadata = "DELETE FROM service_metadata WHERE type = $1";
constexpr std::string_view kCountServiceMetadata =
    "SELECT count(*) FROM service_metadata WHERE type = $1";

// Reads the columns of one row into a record. Columns may hold NULL (rows older than a migration,
// a bucket set null): read as zero values. A missing column or a malformed value fails the row.
class RowReader {
 public:
  explicit RowReader(tools::db::Row row) : row_(row) {}

  // A NULL and a failed read both give an empty string here; only status() tells them apart, so it
  // must be asked before the record is used.
  std::string Text(const char* column) {
    auto f = Get(column);
    return f && !f->IsNull() ? std::string(f->Text()) : std::string();
  }
  bool Bool(const char* column) { return Typed(column, &tools::db::Field::Bool, false); }
  std::int64_t Int(const char* column) {
    return Typed(column, &tools::db::Field::Int64, std::int64_t{0});
  }
  // The value is parsed from its text form. NULL becomes Timestamp{}, which is the epoch,
  // 1970-01-01 00:00 UTC.
  Timestamp Time(const char* column) {
    auto f = Get(column);
    return f && !f->IsNull() ? Keep(tools::db::ParseTimestamp(f->Text()), Timestamp{})
                             : Timestamp{};
  }

  // The first failure of the reads so far.
  tools::Status status() const {
    return error_ ? tools::Status(tools::Wrap(*error_, "scan row")) : tools::Ok();
  }

 private:
  // A column the result does not have is recorded in error_ and yields nullopt, which makes the
  // typed readers return their zero value. Reading can therefore go on through the remaining
  // columns without a check after each.
  std::optional<tools::db::Field> Get(const char* column) {
    auto f = row_.Get(column);
    if (!f.ok()) {
      error_.emplace(f.error());
      return std::nullopt;
    }
    return *f;
  }
  // Unpacks a parsed value, or records its error and returns `zero` in its place.
  template <class T>
  T Keep(tools::Result<T> value, T zero) {
    if (!value.ok()) {
      error_.emplace(value.error());
      return zero;
    }
    return *value;
  }
  // `read` points to the Field method that parses the wanted type, so Bool and Int share the
  // handling of missing columns and NULL. NULL is tested before the parser runs and is not an
  // error.
  template <class T>
  T Typed(const char* column, tools::Result<T> (tools::db::Field::*read)() const, T zero) {
    auto f = Get(column);
    return f && !f->IsNull() ? Keep(((*f).*read)(), zero) : zero;
  }

  tools::db::Row row_;
  // Empty as long as no read has failed; once set, status() fails for the whole row.
  std::optional<tools::Error> error_;
};

// The Read overloads look columns up by name, so the column order of a "SELECT *" does not matter
// and columns not named here are ignored. Renaming a column in the database breaks the matching
// line.
void Read(RowReader& row, BucketMetadata& out) {
  out.Name = row.Text("name");
  out.CreateDate = row.Time("create_date");
  out.CreatedByUser = row.Bool("created_by_user");
}

void Read(RowReader& row, ViewBucketMetadata& out) {
  // The cast selects the overload for the base record. Without it the call would resolve to this
  // same function and recurse without end.
  Read(row, static_cast<BucketMetadata&>(out));
  out.Len = row.Int("len");
}

void Read(RowReader& row, FileMetadata& out) {
  out.RelativePath = row.Text("relative_path");
  out.CreateDate = row.Time("create_date");
  out.Name = row.Text("name");
  out.OriginalName = row.Text("original_name");
  out.BucketName = row.Text("bucket_name");
  out.IsDirectory = row.Bool("is_directory");
  out.Temporary = row.Bool("is_temporary");
  out.TimeToLiveNs = row.Int("time_to_live_ns");
  out.NumUsages = row.Int("num_usages");
}

// A fresh record from a row.
template <class T>
tools::Result<T> Scan(tools::db::Row row) {
  // The record is filled completely before the status is checked, so a row with a bad column gives
  // an error and not a half-read record.
  RowReader reader(row);
  T out;
  Read(reader, out);
  if (tools::Status read = reader.status(); !read.ok()) {
    return read.error();
  }
  return out;
}

// The first value of a statement that returns one row.
template <class T>
tools::Result<T> FirstValue(const tools::db::Rows& rows,
                            tools::Result<T> (tools::db::Field::*read)() const) {
  if (rows.empty()) {
    return tools::Error("scan row: no row");
  }
  // Reads by position, because the callers' statements return a single unnamed expression, such as
  // a count or the result of a lock function.
  auto value = (rows.front()[0].*read)();
  if (!value.ok()) {
    return tools::Wrap(value.error(), "scan row");
  }
  return value;
}

// The order must match the column list of kInsertFile. Name and OriginalName are both text, so
// swapping them would raise no error and store each in the other's column.
tools::db::Params FileParams(const FileMetadata& m) {
  return {m.RelativePath, m.CreateDate, m.Name,         m.OriginalName, m.BucketName,
          m.IsDirectory,  m.Temporary,  m.TimeToLiveNs, m.NumUsages};
}

// The first two pieces of a slash path, path-joined; none when the path has fewer pieces.
std::optional<std::string> LookupPath(std::string_view path) {
  // For "b/n/x/y" the first slash is at 1, so `first` is "b" and the rest "n/x/y", which the cut
  // below shortens to "n"; the key is "b/n". Pieces are not checked for being empty: a leading
  // slash makes the first piece "".
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view first = path.substr(0, slash);
  std::string_view second = path.substr(slash + 1);
  // With no further slash find() returns npos, and substr(0, npos) keeps the whole rest.
  second = second.substr(0, second.find('/'));
  return tools::JoinPath({first, second});
}

// An advisory lock held by an open transaction that does nothing else; rolled back on release.
class TxLock final : public InstanceLock {
 public:
  explicit TxLock(std::shared_ptr<tools::db::Tx> tx) : tx_(std::move(tx)) {}
  // Ending the transaction is what frees the lock. The transaction wrote nothing, so a rollback
  // loses nothing, and its status is dropped because a destructor has no way to return it.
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

  // Only a row that exists is locked. When nothing is found there is nothing to hold, so two
  // transactions may both get `found` false for the same path.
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
    for (tools::db::Row row : *rows) {
      // The statement selects one column, the primary key, which cannot be NULL, so it is read
      // without a test.
      existing.push_back(std::string(row[0].Text()));
    }
    return existing;
  }

  tools::Result<Found<ViewBucketMetadata>> GetMinLenSystemBucket(const UserContext& ctx) override {
    // False is bound to created_by_user, which leaves the system buckets. The `len` in ORDER BY is
    // the output column, after coalesce: a bucket without count rows ranks as 0 and comes first,
    // whereas a NULL would sort last in PostgreSQL.
    return First<ViewBucketMetadata>(ctx, kSelectMinLenSystemBucket, {false},
                                     "repository metadataRepo GetMinLenSystemBucket First failed");
  }

  tools::Status SaveNewFileMeta(const UserContext& ctx, const FileMetadata& meta) override {
    constexpr const char* kFailed = "repository metadataRepo SaveNewFileMeta Save failed";
    auto handle = extractor_.ExtractDB(ctx);
    const tools::db::Params params = FileParams(meta);
    // A record without a key gets the plain insert, so it can never overwrite another row: if a
    // row with the empty key exists, the primary key makes the statement fail.
    if (meta.RelativePath.empty()) {
      return Check(handle->Exec(ctx, kInsertFile, params), kFailed);
    }
    // One statement whether the row exists or not: a new record (every upload) costs a single
    // round trip instead of an update that finds nothing followed by the insert.
    return Check(handle->Exec(ctx, kUpsertFile, params), kFailed);
  }

  // Succeeds whether or not a row was inserted, and the result does not say which happened.
  tools::Status AddFileMetaIfMissing(const UserContext& ctx, const FileMetadata& meta) override {
    return Check(extractor_.ExtractDB(ctx)->Exec(ctx, kInsertFileIfMissing, FileParams(meta)),
                 "repository metadataRepo AddFileMetaIfMissing Save failed");
  }

  // A plain insert: a name already taken comes back as an error. Within a transaction PostgreSQL
  // then refuses further statements until a rollback, so the caller cannot just carry on with
  // another name.
  tools::Status SaveNewBucketMeta(const UserContext& ctx, const BucketMetadata& meta) override {
    return Check(extractor_.ExtractDB(ctx)->Exec(ctx, kInsertBucket,
                                                 {meta.Name, meta.CreateDate, meta.CreatedByUser}),
                 "repository metadataRepo SaveNewBucketMeta Create failed");
  }

  // A name without a row is no error, since a delete that matches nothing succeeds.
  tools::Status DeleteBucketMeta(const UserContext& ctx, std::string_view name) override {
    return Check(extractor_.ExtractDB(ctx)->Exec(ctx, kDeleteBucket, {name}),
                 "repository metadataRepo DeleteBucketMeta Delete failed");
  }

  // The path is used as the stored key and not cut to two pieces: "b/n/x" deletes nothing here,
  // although GetFileMetaByRelativePath finds "b/n" for it.
  tools::Result<std::vector<FileMetadata>> DeleteFileMeta(const UserContext& ctx,
                                                          std::string_view relative_path) override {
    auto rows = extractor_.ExtractDB(ctx)->Exec(ctx, kDeleteFile, {relative_path});
    if (!rows.ok()) {
      return tools::Wrap(rows.error(), "repository metadataRepo DeleteFileMeta Raw failed");
    }
    std::vector<FileMetadata> deleted;
    deleted.reserve(rows->size());
    for (tools::db::Row row : *rows) {
      auto meta = Scan<FileMetadata>(row);
      if (!meta.ok()) {
        // The delete has already run at this point; only a rollback of the transaction in ctx, if
        // there is one, brings the rows back.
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

  // The query runs on another connection, so ctx must not carry a transaction that holds locks on
  // temporary rows: the query would wait for that transaction, which in turn waits for this call
  // to return.
  tools::Status IterateTmpFilesForUpdate(const UserContext& ctx,
                                         const Callback<FileMetadata>& callback) override {
    return Iterate<FileMetadata>(ctx, kIterateTmpFiles, {}, "IterateTmpFilesForUpdate", callback);
  }

  // Runs on the handle of ctx and not on the pool, because the lock has to last until the
  // transaction that inserts the bucket ends. Another instance may have made a bucket during the
  // wait, so a choice of bucket read before this call can be out of date.
  tools::Status LockSystemBucketCreation(const UserContext& ctx) override {
    return Check(
        extractor_.ExtractDB(ctx)->Exec(ctx, kAdvisoryXactLock, {kSystemBucketCreationLock}),
        "repository metadataRepo LockSystemBucketCreation Exec failed");
  }

  tools::Result<std::unique_ptr<InstanceLock>> LockMaintenance(const UserContext& ctx,
                                                               bool wait) override {
    constexpr const char* kFailed = "repository metadataRepo LockMaintenance Exec failed";
    // A separate transaction is needed for two reasons: a commit of the caller's transaction would
    // end the lock in the middle of a pass, and the rollback in TxLock would undo the caller's
    // writes.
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
    // The waiting statement returns only once the lock is granted, so its success is the answer.
    // Only the trying form has a boolean to look at.
    if (!wait) {
      auto got = FirstValue(*taken, &tools::db::Field::Bool);
      if (!got.ok()) {
        return tools::Wrap(got.error(), kFailed);
      }
      if (!*got) {
        // A null pointer inside a successful result: callers must test the pointer as well as ok()
        // before they start a pass.
        return std::unique_ptr<InstanceLock>();
      }
    }
    // Hands the transaction that took the lock over to the returned object; from here on the lock
    // lasts as long as that object, unless the connection breaks.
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
    auto count = FirstValue(*rows, &tools::db::Field::Int64);
    if (!count.ok()) {
      return count.error();
    }
    // One row or several with this type both mean the flag is set, and DeleteServiceMetadata
    // removes all of them in one statement.
    return *count > 0;
  }

 private:
  // Shared by the plain and the locking lookup, which differ only in the statement and the failure
  // text.
  tools::Result<Found<FileMetadata>> FileByPath(const UserContext& ctx, std::string_view path,
                                                std::string_view sql, const char* failed) {
    const auto key = LookupPath(path);
    if (!key) {
      return Found<FileMetadata>{};
    }
    return First<FileMetadata>(ctx, sql, {*key}, failed);
  }

  // Reduces a result to its status. The rows are dropped, so callers do not learn whether a
  // statement changed anything.
  static tools::Status Check(const tools::Result<tools::db::Rows>& r, const char* failed) {
    return r.ok() ? tools::Ok() : tools::Status(tools::Wrap(r.error(), failed));
  }

  static tools::Status Unwrapped(const tools::Result<tools::db::Rows>& r) {
    return r.ok() ? tools::Ok() : tools::Status(r.error());
  }

  // Runs a lookup and keeps its first row. No row is a success with `found` false; an error means
  // that the statement failed or the row could not be read. Scan copies text into the record's own
  // strings, so the record stays valid after `rows` is gone.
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
    // Starts each failure text: for "IterateFiles" a failed query reads "repository metadataRepo
    // IterateFiles Query failed".
    const std::string prefix = "repository metadataRepo " + operation;
    auto pool = extractor_.ExtractDB(ctx)->Pool();
    if (!pool.ok()) {
      return tools::Wrap(pool.error(), prefix + " DB failed");
    }
    // The whole result is held in memory, so the cost grows with the number of rows. Changes that
    // the transaction of ctx has not yet committed are not visible to this query.
    auto rows = (*pool)->Exec(ctx, sql, params);
    if (!rows.ok()) {
      return tools::Wrap(rows.error(), prefix + " Query failed");
    }
    // Rows are converted one at a time, so a malformed row is reported only after the callbacks
    // for the rows before it have run. Neither that error nor a failing callback undoes what
    // earlier callbacks did.
    for (tools::db::Row row : *rows) {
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

  // Asked for a handle on each call, so one repository can serve contexts with and without a
  // transaction.
  const db::Extractor& extractor_;
};

}  // namespace

std::unique_ptr<MetadataRepo> NewObjectsMetadataRepo(const db::Extractor& extractor) {
  return std::make_unique<SqlMetadataRepo>(extractor);
}

}  // namespace file_storage::repository
