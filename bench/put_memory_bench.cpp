// Memory scenario for uploads: streams a large generated file through the Put use case into a
// real storage root and database, and reports how far the process's peak resident set grew.
// An upload must be copied in bounded chunks, so the growth stays at a few MiB whatever the
// size of the file.
//
//   bench_put_memory [--size-mib N] [--max-growth-mib M] [--dir DIR]
//
// Needs the FS_TEST_PG_HOST/PORT/USER settings of scripts/services.sh; makes and drops a
// database of its own. Exits 1 when the growth exceeds --max-growth-mib.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pqxx/pqxx>
#include <random>
#include <string>

#include "bench/process_memory.hpp"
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
using bench::ResetPeak;
using bench::StatusKiB;

// The given number of pseudo-random bytes, handed out in pieces of a network read's size.
class GeneratedSource final : public repository::ByteSource {
 public:
  explicit GeneratedSource(std::int64_t size) : left_(size) {
    std::mt19937_64 random{42};
    for (auto& word : pattern_)
      word = random();
  }
  tools::Result<std::size_t> Read(std::span<char> buffer) override {
    constexpr std::size_t kPiece = 32 * 1024;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::int64_t>(left_, std::min(buffer.size(), kPiece)));
    const auto* bytes = reinterpret_cast<const char*>(pattern_.data());
    for (std::size_t i = 0; i < n; ++i)
      buffer[i] = bytes[(offset_ + i) % sizeof pattern_];
    offset_ += n;
    left_ -= static_cast<std::int64_t>(n);
    return n;
  }

 private:
  std::array<std::uint64_t, 4096> pattern_{};
  std::int64_t left_;
  std::size_t offset_ = 0;
};

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    std::fprintf(stderr, "bench_put_memory: %s is not set (run through ./dev bench)\n", name);
    std::exit(2);
  }
  return value;
}

// Runs one statement outside a transaction (CREATE/DROP DATABASE) on the server's own database.
void AdminExec(const std::string& server, const std::string& sql) {
  pqxx::connection admin(server + "postgres");
  pqxx::nontransaction(admin).exec(sql);
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "bench_put_memory: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t size_mib = 1024;
  long max_growth_mib = 8;
  fs::path dir = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--size-mib")
      size_mib = std::atoll(argv[i + 1]);
    else if (flag == "--max-growth-mib")
      max_growth_mib = std::atol(argv[i + 1]);
    else if (flag == "--dir")
      dir = argv[i + 1];
  }

  const std::string server = std::string("postgresql://") + Env("FS_TEST_PG_USER") + "@" +
                             Env("FS_TEST_PG_HOST") + ":" + Env("FS_TEST_PG_PORT") + "/";
  const std::string database = "bench_put_memory_" + std::to_string(::getpid());
  AdminExec(server, "CREATE DATABASE " + database);
  const fs::path root = dir / database;

  int status = 0;
  {
    auto pool = repository::db::New(server + database, 4, 4, true);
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
    const s3::Client no_s3;  // file-system mode asks the S3 client nothing
    const auto injector = repository::db::NewDBInjector(*pool);
    const auto extractor = repository::db::NewDBExtractor(*pool);
    const auto metadata_repo = repository::NewObjectsMetadataRepo(*extractor);
    const auto use_case =
        usecases::NewUseCase(no_s3, *injector, *metadata_repo, **file_repo, false);

    // A small upload first, so that the bucket, the connections and the code are in place and
    // only the large upload's own memory is measured.
    GeneratedSource warm_up(1024);
    usecases::RequestPut req{&warm_up, "warm-up.bin", false, 0};
    const repository::db::UserContext ctx{tools::Context()};
    if (auto put = use_case->Put(ctx, req); !put.ok())
      return Fail(put.error().Text());

    const std::int64_t size = size_mib * 1024 * 1024;
    GeneratedSource source(size);
    req = usecases::RequestPut{&source, "large.bin", false, 0};
    ResetPeak();
    const long baseline = StatusKiB("VmRSS");
    const auto started = std::chrono::steady_clock::now();
    auto put = use_case->Put(ctx, req);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long peak = StatusKiB("VmHWM");
    if (!put.ok())
      return Fail(put.error().Text());
    const auto stored = static_cast<std::int64_t>(fs::file_size(root / put->RelativePath));
    const long growth = peak - baseline;

    std::printf(
        "put_memory size_bytes=%lld stored_bytes=%lld baseline_rss_kib=%ld "
        "peak_rss_kib=%ld growth_kib=%ld seconds=%.2f mib_per_s=%.1f\n",
        static_cast<long long>(size), static_cast<long long>(stored), baseline, peak, growth,
        seconds, static_cast<double>(size_mib) / seconds);
    if (stored != size)
      status = Fail("the stored object has the wrong size");
    else if (growth > max_growth_mib * 1024)
      status = Fail("peak memory grew by more than " + std::to_string(max_growth_mib) + " MiB");
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  AdminExec(server, "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
  return status;
}
