// Load scenario for the temporary-file cleanup: one pass of ClearTmpJob over a table of many
// temporary records of which a part has expired, against a real database and storage root.
// Reports the pass's duration and the process's peak resident memory during the pass. The
// iteration reads every temporary record before the first removal (so that a removal never
// waits for the iteration's row locks); the rest of the pass must not hold more than one record
// at a time.
//
//   bench_clear_tmp [--records N] [--expired M] [--dir DIR] [--max-peak-mib P]
//
// Needs the FS_TEST_PG_HOST/PORT/USER settings of scripts/services.sh; makes and drops a
// database of its own. Exits 1 when the pass fails, leaves the wrong records, or the peak
// resident memory exceeds --max-peak-mib.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pqxx/pqxx>
#include <string>

#include "bench/process_memory.hpp"
#include "src/jobs/clear_tmp_job.hpp"
#include "src/migrations/manager.hpp"
#include "src/migrations/migrations.hpp"
#include "src/repository/db/extractor.hpp"
#include "src/repository/db/handle.hpp"
#include "src/repository/db/injector.hpp"
#include "src/repository/fs_repo.hpp"
#include "src/repository/metadata_repo.hpp"
#include "src/usecases/use_case.hpp"

namespace {

namespace fs = std::filesystem;
using namespace file_storage;

// Records per bucket: below the size at which a system bucket counts as full.
constexpr long kPerBucket = 50000;

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    std::fprintf(stderr, "bench_clear_tmp: %s is not set (run through ./dev bench)\n", name);
    std::exit(2);
  }
  return value;
}

void AdminExec(const std::string& server, const std::string& sql) {
  pqxx::connection admin(server + "postgres");
  pqxx::nontransaction(admin).exec(sql);
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "bench_clear_tmp: %s\n", what.c_str());
  return 1;
}

std::string Bucket(long i) {
  return "bucket-" + std::to_string(i / kPerBucket);
}
std::string Name(long i) {
  return "object-" + std::to_string(i) + ".bin";
}

// Records 0 .. expired-1 were created two hours ago with a lifetime of one hour; the others were
// created now with the same lifetime. Only expired objects get bytes on disk: the others are
// never touched by the pass.
void Populate(const std::string& dsn, const fs::path& root, long records, long expired) {
  pqxx::connection conn(dsn);
  pqxx::work work(conn);
  const std::string buckets = std::to_string((records + kPerBucket - 1) / kPerBucket);
  const std::string per_bucket = std::to_string(kPerBucket);
  work.exec0(
      "INSERT INTO bucket_metadata (name, create_date, created_by_user) "
      "SELECT 'bucket-' || b, now(), false FROM generate_series(0, " +
      buckets + " - 1) AS b");
  work.exec0(
      "INSERT INTO file_metadata (relative_path, create_date, name, original_name, bucket_name, "
      "is_directory, is_temporary, time_to_live_ns, num_usages) "
      "SELECT 'bucket-' || (i / " +
      per_bucket +
      ") || '/object-' || i || '.bin', "
      "CASE WHEN i < " +
      std::to_string(expired) +
      " THEN now() - interval '2 hours' ELSE now() "
      "END, 'object-' || i || '.bin', 'upload.bin', 'bucket-' || (i / " +
      per_bucket +
      "), "
      "false, true, 3600000000000, 0 FROM generate_series(0, " +
      std::to_string(records) + " - 1) AS i");
  work.commit();
  for (long i = 0; i < expired; ++i) {
    const fs::path path = root / Bucket(i) / Name(i);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "temporary content " << i;
  }
}

long Count(const std::string& dsn, const std::string& sql) {
  pqxx::connection conn(dsn);
  pqxx::nontransaction work(conn);
  return work.exec1(sql)[0].as<long>();
}

}  // namespace

int main(int argc, char** argv) {
  long records = 100000;
  long expired = 10000;
  long max_peak_mib = 0;
  fs::path dir = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--records")
      records = std::atol(argv[i + 1]);
    else if (flag == "--expired")
      expired = std::atol(argv[i + 1]);
    else if (flag == "--dir")
      dir = argv[i + 1];
    else if (flag == "--max-peak-mib")
      max_peak_mib = std::atol(argv[i + 1]);
  }
  if (expired > records)
    return Fail("--expired must not exceed --records");

  const std::string server = std::string("postgresql://") + Env("FS_TEST_PG_USER") + "@" +
                             Env("FS_TEST_PG_HOST") + ":" + Env("FS_TEST_PG_PORT") + "/";
  const std::string database = "bench_clear_tmp_" + std::to_string(::getpid());
  const std::string dsn = server + database;
  AdminExec(server, "CREATE DATABASE " + database);
  const fs::path root = dir / database;

  int status = 0;
  {
    // The service's pool settings (database.max_opened_connections and max_idle_connections).
    auto pool = repository::db::New(dsn, 100, 100, true);
    if (!pool.ok())
      return Fail(pool.error().Text());
    auto manager = migrations::MigrationsManager::New(*pool, "1.18.0", [](std::string_view) {});
    if (!manager.ok())
      return Fail(manager.error().Text());
    (*manager)->RegisterBaselineMigrations(migrations::BaselineMigrations());
    (*manager)->RegisterVersionedMigrations(migrations::VersionedMigrations());
    if (tools::Status migrated = (*manager)->Migrate(tools::Context()); !migrated.ok())
      return Fail(migrated.error().Text());
    auto file_repo = repository::NewFileSystemRepo(root.string());
    if (!file_repo.ok())
      return Fail(file_repo.error().Text());
    Populate(dsn, root, records, expired);

    const s3::Client no_s3;  // file-system mode asks the S3 client nothing
    const auto injector = repository::db::NewDBInjector(*pool);
    const auto extractor = repository::db::NewDBExtractor(*pool);
    const auto metadata_repo = repository::NewObjectsMetadataRepo(*extractor);
    const auto use_cases =
        usecases::NewUseCase(no_s3, *injector, *metadata_repo, **file_repo, false);
    const auto job = jobs::NewClearTmpJob(*metadata_repo, *use_cases);

    const repository::db::UserContext ctx{tools::Context()};
    bench::ResetPeak();
    const long baseline = bench::StatusKiB("VmRSS");
    const auto started = std::chrono::steady_clock::now();
    tools::Status pass = job->DoOnce(ctx);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long peak = bench::StatusKiB("VmHWM");
    if (!pass.ok())
      return Fail(pass.error().Text());

    const long left = Count(dsn, "SELECT count(*) FROM file_metadata");
    const long left_expired = Count(
        dsn, "SELECT count(*) FROM file_metadata WHERE create_date < now() - interval '1 hour'");
    long files_left = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root))
      files_left += entry.is_regular_file() ? 1 : 0;

    std::printf(
        "clear_tmp records=%ld expired=%ld seconds=%.2f removals_per_s=%.0f baseline_rss_kib=%ld "
        "peak_rss_kib=%ld growth_kib=%ld\n",
        records, expired, seconds, static_cast<double>(expired) / seconds, baseline, peak,
        peak - baseline);
    if (left != records - expired || left_expired != 0 || files_left != 0)
      status = Fail("the pass left " + std::to_string(left) + " records (" +
                    std::to_string(left_expired) + " expired) and " + std::to_string(files_left) +
                    " expired objects on disk");
    else if (max_peak_mib > 0 && peak > max_peak_mib * 1024)
      status = Fail("peak resident memory exceeded " + std::to_string(max_peak_mib) + " MiB");
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  AdminExec(server, "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
  return status;
}
