/*
 * Compresses a whole buffer with one deflate call, using a small owner that ends the zlib stream
 * on each return path.
 */
#include "tools/metrics/gzip.hpp"

#include <zlib.h>

#include <limits>

namespace tools::metrics {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 16 asks zlib for the gzip wrapper
constexpr int kMemLevel = 8;

class Deflater {
 public:
  Deflater() {
    ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                       Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) {
      deflateEnd(&z_);
    }
  }
  // The internal state of zlib points back to its z_stream, so a copy would not work and would end
  // the same state twice.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool ok() const { return ok_; }
  z_stream& stream() { return z_; }

 private:
  // Zeroed allocator fields make zlib use its default allocator.
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

Result<std::string> GzipCompress(std::string_view data) {
  // avail_in is a uInt, so the cast below would cut a larger size.
  if (data.size() > std::numeric_limits<uInt>::max()) {
    return Error("tools metrics GzipCompress input too large");
  }
  Deflater deflater;
  if (!deflater.ok()) {
    return Error("tools metrics GzipCompress deflateInit2 failed");
  }
  z_stream& z = deflater.stream();
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Only Z_STREAM_END means the gzip trailer is written; Z_OK would leave a partial stream.
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) {
    return Error("tools metrics GzipCompress deflate failed");
  }
  out.resize(z.total_out);
  return out;
}

}  // namespace tools::metrics
