// Memory scenario for the S3 client: uploads a large generated object (a multipart upload) and
// reads it back through the lazy reader in small pieces, against the test store, reporting the
// rate of each direction and how far the process's peak resident set grew. Neither direction
// may hold the object: the growth stays at about one part plus one read window.
//
//   bench_s3_memory [--size-mib N] [--max-growth-mib M]
//
// Needs FS_TEST_S3_ENDPOINT/ACCESS_KEY/SECRET_KEY (scripts/services.sh); makes a bucket of its
// own and removes the object again. Exits 1 when a transfer fails, the bytes read back differ,
// or a growth exceeds --max-growth-mib.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/process_memory.hpp"
#include "src/s3/client.hpp"
#include "src/s3/object_reader.hpp"

namespace {

using namespace file_storage;
using bench::ResetPeak;
using bench::StatusKiB;

char PatternByte(std::int64_t i) {
  return static_cast<char>((i * 131 + i / 4099) & 0xff);
}

// The object's bytes, made as they are read, in pieces of a network read's size.
class PatternSource final : public s3::Reader {
 public:
  explicit PatternSource(std::int64_t size) : size_(size) {}
  tools::Result<std::size_t> Read(std::span<char> buffer) override {
    const std::int64_t n =
        std::min<std::int64_t>({static_cast<std::int64_t>(buffer.size()), size_ - at_, 32 << 10});
    for (std::int64_t i = 0; i < n; ++i)
      buffer[static_cast<std::size_t>(i)] = PatternByte(at_ + i);
    at_ += n;
    return static_cast<std::size_t>(n);
  }

 private:
  std::int64_t size_;
  std::int64_t at_ = 0;
};

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  long size_mib = 1024;
  long max_growth_mib = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--size-mib")
      size_mib = std::atol(argv[i + 1]);
    else if (flag == "--max-growth-mib")
      max_growth_mib = std::atol(argv[i + 1]);
  }
  s3::ClientOptions options;
  options.transport.endpoint = Env("FS_TEST_S3_ENDPOINT");
  options.transport.credentials = {Env("FS_TEST_S3_ACCESS_KEY"), Env("FS_TEST_S3_SECRET_KEY"), ""};
  auto client = s3::Client::New(options);
  if (!client.ok()) {
    std::fprintf(stderr, "bench_s3_memory: %s\n", client.error().Text().c_str());
    return 1;
  }
  const tools::Context ctx;
  const std::string bucket = "bench-s3-memory-" + std::to_string(::getpid());
  if (auto made = client->MakeBucket(ctx, bucket); !made.ok()) {
    std::fprintf(stderr, "bench_s3_memory: %s\n", made.error().Text().c_str());
    return 1;
  }
  const std::int64_t size = static_cast<std::int64_t>(size_mib) << 20;
  const double mib = static_cast<double>(size_mib);

  const long put_baseline = StatusKiB("VmRSS");
  ResetPeak();
  PatternSource source(size);
  auto began = std::chrono::steady_clock::now();
  auto put = client->PutObject(ctx, bucket, "large.bin", source, size);
  const double put_seconds = Seconds(began);
  const long put_growth = StatusKiB("VmHWM") - put_baseline;
  if (!put.ok()) {
    std::fprintf(stderr, "bench_s3_memory: %s\n", put.error().Text().c_str());
    return 1;
  }

  const long get_baseline = StatusKiB("VmRSS");
  ResetPeak();
  auto reader = client->GetObject(ctx, bucket, "large.bin");
  std::string piece(64 << 10, '\0');
  std::int64_t at = 0;
  bool same = true;
  began = std::chrono::steady_clock::now();
  while (reader.ok()) {
    auto n = reader->Read(piece);
    if (!n.ok()) {
      std::fprintf(stderr, "bench_s3_memory: %s\n", n.error().Text().c_str());
      return 1;
    }
    if (*n == 0)
      break;
    for (std::size_t i = 0; i < *n; ++i)
      same = same && piece[i] == PatternByte(at + static_cast<std::int64_t>(i));
    at += static_cast<std::int64_t>(*n);
  }
  const double get_seconds = Seconds(began);
  const long get_growth = StatusKiB("VmHWM") - get_baseline;
  (void)client->RemoveObject(ctx, bucket, "large.bin");

  std::printf(
      "s3 client, %ld MiB object: put %.1f MiB/s (peak growth %ld KiB), get in 64 KiB reads "
      "%.1f MiB/s (peak growth %ld KiB)\n",
      size_mib, mib / put_seconds, put_growth, mib / get_seconds, get_growth);
  if (at != size || !same) {
    std::fprintf(stderr, "bench_s3_memory: read back %lld bytes, %s\n", static_cast<long long>(at),
                 same ? "same content" : "content differs");
    return 1;
  }
  if (put_growth > max_growth_mib * 1024 || get_growth > max_growth_mib * 1024) {
    std::fprintf(stderr, "bench_s3_memory: peak growth above %ld MiB\n", max_growth_mib);
    return 1;
  }
  return 0;
}
