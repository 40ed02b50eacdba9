#include "src/repository/zip_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/core/fd_io.hpp"

namespace file_storage::repository {
namespace {

// Input bytes of one block: large enough that the sync flush (5 bytes) and the hand-over between
// threads cost nothing, small enough that the blocks in flight stay a few MiB.
constexpr std::size_t kBlockBytes = 1 << 20;
// The history deflate can refer to, handed to the next block as its dictionary.
constexpr std::size_t kWindowBytes = 32 * 1024;
// The last block of every entry: a final, empty block with fixed codes. The blocks before it
// all end with a sync flush, so it starts on a byte boundary.
constexpr unsigned char kFinalBlock[] = {0x03, 0x00};
// Sizes and offsets from here on need zip64 fields. Deflate may grow incompressible content a
// little, so an entry's sizes get them well before its content reaches 4 GiB.
constexpr std::uint64_t kZip64Limit = 0xFFFFFFFFull;
constexpr std::uint64_t kZip64EntryContent = 0xF0000000ull;

constexpr std::uint16_t kVersionDeflate = 20;
constexpr std::uint16_t kVersionZip64 = 45;
constexpr std::uint16_t kFlagUtf8Name = 1 << 11;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::size_t kLocalHeaderBytes = 30;
constexpr std::size_t kLocalZip64ExtraBytes = 20;

// Little-endian fields of the zip records.
class Record {
 public:
  Record& U16(std::uint64_t v) { return Put(v, 2); }
  Record& U32(std::uint64_t v) { return Put(v, 4); }
  Record& U64(std::uint64_t v) { return Put(v, 8); }
  Record& Bytes(std::string_view s) {
    data_.append(s);
    return *this;
  }
  const std::string& data() const { return data_; }
  void clear() { data_.clear(); }

 private:
  Record& Put(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i)
      data_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  std::string data_;
};

// Whether a name outside ASCII is valid UTF-8, which the header then says (bit 11).
bool IsUtf8BeyondAscii(std::string_view name) {
  bool beyond_ascii = false;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    const std::size_t length = c < 0x80           ? 1
                               : (c >> 5) == 0x6  ? 2
                               : (c >> 4) == 0xE  ? 3
                               : (c >> 3) == 0x1E ? 4
                                                  : 0;
    if (length == 0 || i + length > name.size())
      return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(name[i + k]) & 0xC0) != 0x80)
        return false;
    beyond_ascii |= length > 1;
    i += length;
  }
  return beyond_ascii;
}

// One block of an entry: its input, the window before it and what deflate made of it.
struct Block {
  std::vector<char> input = std::vector<char>(kBlockBytes);
  std::size_t input_size = 0;
  const char* dictionary = nullptr;
  std::size_t dictionary_size = 0;
  // Room for the worst case of deflate plus the ends of the blocks each segment may add.
  std::vector<unsigned char> output =
      std::vector<unsigned char>(deflateBound(nullptr, kBlockBytes) + 1024);
  std::size_t output_size = 0;
  std::uint32_t crc = 0;
  bool failed = false;
};

// A raw deflate stream kept for the life of a thread's work: setting one up allocates its
// hash tables, resetting it does not.
//
// Content that does not compress (media, archives, encrypted data) costs deflate as much time
// as text and gains nothing, so a block is deflated in segments whose first bytes are a probe:
// when the probe does not shrink, the rest of the segment goes out as stored deflate blocks,
// which cost a copy. Either way the entry stays one deflate stream.
class Compressor {
 public:
  Compressor() {
    ok_ = deflateInit2(&stream_, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Compressor() {
    if (ok_)
      deflateEnd(&stream_);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  void Compress(Block& block) {
    block.crc =
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(block.input.data()),
                                         static_cast<uInt>(block.input_size)));
    block.failed = !ok_ || deflateReset(&stream_) != Z_OK || !SetLevel(kLevel) ||
                   (block.dictionary_size > 0 &&
                    deflateSetDictionary(&stream_, reinterpret_cast<const Bytef*>(block.dictionary),
                                         static_cast<uInt>(block.dictionary_size)) != Z_OK);
    if (block.failed)
      return;
    stream_.next_in = reinterpret_cast<Bytef*>(block.input.data());
    stream_.next_out = block.output.data();
    stream_.avail_out = static_cast<uInt>(block.output.size());
    for (std::size_t at = 0; at < block.input_size && !block.failed;) {
      const std::size_t segment = std::min(kSegmentBytes, block.input_size - at);
      const std::size_t probe = std::min(kProbeBytes, segment);
      const bool block_ends = at + segment == block.input_size;
      const uInt out_before = stream_.avail_out;
      block.failed = !SetLevel(kLevel) ||
                     !Feed(probe, block_ends && probe == segment ? Z_SYNC_FLUSH : Z_BLOCK);
      if (probe < segment && !block.failed) {
        const std::size_t made = out_before - stream_.avail_out;
        const bool shrinks = made * kProbeShrinkDenominator < probe * kProbeShrinkNumerator;
        block.failed = !SetLevel(shrinks ? kLevel : 0) ||
                       !Feed(segment - probe, block_ends ? Z_SYNC_FLUSH : Z_NO_FLUSH);
      }
      at += segment;
    }
    block.output_size = block.output.size() - stream_.avail_out;
  }

 private:
  static constexpr int kLevel = Z_DEFAULT_COMPRESSION;
  static constexpr std::size_t kSegmentBytes = 256 * 1024;
  static constexpr std::size_t kProbeBytes = 16 * 1024;
  // A probe that is not below 31/32 of its input did not shrink.
  static constexpr std::size_t kProbeShrinkNumerator = 31;
  static constexpr std::size_t kProbeShrinkDenominator = 32;

  bool SetLevel(int level) {
    if (level == level_)
      return true;
    level_ = level;
    return deflateParams(&stream_, level, Z_DEFAULT_STRATEGY) == Z_OK;
  }

  // Deflates the next `bytes` of input; output room is never short (see Block::output).
  bool Feed(std::size_t bytes, int flush) {
    stream_.avail_in = static_cast<uInt>(bytes);
    const int rc = deflate(&stream_, flush);
    return rc == Z_OK && stream_.avail_in == 0 && stream_.avail_out > 0;
  }

  z_stream stream_{};
  int level_ = kLevel;
  bool ok_ = false;
};

// Compresses the blocks of a round on the caller's thread and the helpers at once.
class BlockPool {
 public:
  explicit BlockPool(unsigned threads) : helpers_wanted_(threads > 1 ? threads - 1 : 0) {}

  ~BlockPool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    work_.notify_all();
    for (auto& t : helpers_)
      t.join();
  }

  unsigned threads() const { return helpers_wanted_ + 1; }

  void CompressAll(std::span<Block> blocks) {
    if (blocks.size() == 1) {
      own_.Compress(blocks[0]);
      return;
    }
    StartHelpers();
    {
      std::lock_guard lock(mu_);
      round_ = blocks;
      next_ = 0;
      finished_ = 0;
      ++generation_;
    }
    work_.notify_all();
    TakeBlocks(own_);
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return finished_ == round_.size(); });
    // A helper that wakes late finds nothing left to take.
    round_ = {};
    next_ = 0;
  }

 private:
  // Helpers start with the first entry large enough to need them.
  void StartHelpers() {
    if (!helpers_.empty() || helpers_wanted_ == 0)
      return;
    for (unsigned i = 0; i < helpers_wanted_; ++i)
      helpers_.emplace_back([this] { HelperLoop(); });
  }

  void HelperLoop() {
    Compressor compressor;
    std::uint64_t seen = 0;
    while (true) {
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_)
          return;
        seen = generation_;
      }
      TakeBlocks(compressor);
    }
  }

  void TakeBlocks(Compressor& compressor) {
    while (true) {
      Block* block = nullptr;
      {
        std::lock_guard lock(mu_);
        if (next_ >= round_.size())
          return;
        block = &round_[next_++];
      }
      compressor.Compress(*block);
      std::lock_guard lock(mu_);
      if (++finished_ == round_.size())
        done_.notify_one();
    }
  }

  const unsigned helpers_wanted_;
  Compressor own_;
  std::vector<std::thread> helpers_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::span<Block> round_;
  std::size_t next_ = 0;
  std::size_t finished_ = 0;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
};

struct CentralEntry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_header_offset = 0;
};

}  // namespace

struct ZipWriter::Impl {
  Impl(int fd, unsigned threads) : fd(fd), pool(threads), blocks(pool.threads()) {}

  int fd;
  BlockPool pool;
  std::vector<Block> blocks;
  // The last window of the previous round, the first block's dictionary in the next one.
  std::vector<char> carried_window = std::vector<char>(kWindowBytes);
  std::uint64_t offset = 0;
  std::vector<CentralEntry> entries;

  tools::Status Write(std::string_view data) {
    if (auto s = tools::WriteAllAt(fd, data, offset, "archive"); !s.ok())
      return s;
    offset += data.size();
    return tools::Ok();
  }

  // Reads the next round of blocks; returns how many hold input (fewer than all at the end).
  tools::Result<std::size_t> ReadRound(const EntryReader& read, std::uint64_t& at) {
    std::size_t filled = 0;
    for (Block& block : blocks) {
      block.input_size = 0;
      while (block.input_size < kBlockBytes) {
        auto got =
            read({block.input.data() + block.input_size, kBlockBytes - block.input_size}, at);
        if (!got.ok())
          return got.error();
        if (*got == 0)
          break;
        block.input_size += *got;
        at += *got;
      }
      if (block.input_size == 0)
        break;
      ++filled;
      if (block.input_size < kBlockBytes)
        break;
    }
    return filled;
  }

  // Every block's dictionary is the end of the input before it.
  void ChainWindows(std::size_t filled, std::size_t carried) {
    for (std::size_t i = 0; i < filled; ++i) {
      Block& block = blocks[i];
      if (i == 0) {
        block.dictionary = carried_window.data() + kWindowBytes - carried;
        block.dictionary_size = carried;
      } else {
        const Block& before = blocks[i - 1];
        block.dictionary_size = std::min(before.input_size, kWindowBytes);
        block.dictionary = before.input.data() + before.input_size - block.dictionary_size;
      }
    }
  }

  // Keeps the last window of a round whose blocks were all full for the next round.
  void CarryWindow() {
    const Block& last = blocks.back();
    std::memcpy(carried_window.data(), last.input.data() + last.input_size - kWindowBytes,
                kWindowBytes);
  }
};

ZipWriter::ZipWriter(int archive_fd, unsigned threads)
    : impl_(std::make_unique<Impl>(archive_fd, std::max(1u, threads))) {}

ZipWriter::~ZipWriter() = default;

tools::Status ZipWriter::Add(const tools::Context& ctx, std::string_view name, std::uint64_t size,
                             const EntryReader& read) {
  Impl& w = *impl_;
  CentralEntry entry{.name = std::string(name),
                     .flags = IsUtf8BeyondAscii(name) ? kFlagUtf8Name : std::uint16_t{0},
                     .local_header_offset = w.offset};
  const bool zip64 = size >= kZip64EntryContent;

  // The header goes out first with the sizes and checksum still unknown; they are written into
  // it once the content is through.
  Record header;
  header.U32(0x04034b50)
      .U16(zip64 ? kVersionZip64 : kVersionDeflate)
      .U16(entry.flags)
      .U16(kMethodDeflate)
      .U16(0)  // time
      .U16(0)  // date
      .U32(0)
      .U32(zip64 ? kZip64Limit : 0)
      .U32(zip64 ? kZip64Limit : 0)
      .U16(name.size())
      .U16(zip64 ? kLocalZip64ExtraBytes : 0)
      .Bytes(name);
  if (zip64)
    header.U16(0x0001).U16(16).U64(0).U64(0);
  if (auto s = w.Write(header.data()); !s.ok())
    return s;

  std::uint64_t read_at = 0;
  std::size_t carried = 0;
  while (true) {
    if (std::optional<tools::Error> ended = ctx.Err())
      return *ended;
    auto filled = w.ReadRound(read, read_at);
    if (!filled.ok())
      return filled.error();
    if (*filled == 0)
      break;
    w.ChainWindows(*filled, carried);
    w.pool.CompressAll(std::span(w.blocks).first(*filled));
    for (std::size_t i = 0; i < *filled; ++i) {
      const Block& block = w.blocks[i];
      if (block.failed)
        return tools::Error("deflate failed");
      entry.crc = static_cast<std::uint32_t>(
          crc32_combine(entry.crc, block.crc, static_cast<z_off_t>(block.input_size)));
      entry.size += block.input_size;
      entry.compressed_size += block.output_size;
      if (auto s = w.Write({reinterpret_cast<const char*>(block.output.data()), block.output_size});
          !s.ok())
        return s;
    }
    if (*filled < w.blocks.size() || w.blocks.back().input_size < kBlockBytes)
      break;
    w.CarryWindow();
    carried = kWindowBytes;
  }
  if (auto s = w.Write({reinterpret_cast<const char*>(kFinalBlock), sizeof kFinalBlock}); !s.ok())
    return s;
  entry.compressed_size += sizeof kFinalBlock;
  if (!zip64 && (entry.size >= kZip64Limit || entry.compressed_size >= kZip64Limit))
    return tools::Error("archive entry " + entry.name + " grew past 4 GiB while it was packed");

  Record sizes;
  sizes.U32(entry.crc);
  if (zip64) {
    sizes.U32(kZip64Limit).U32(kZip64Limit);
  } else {
    sizes.U32(entry.compressed_size).U32(entry.size);
  }
  if (auto s = tools::WriteAllAt(w.fd, sizes.data(), entry.local_header_offset + 14, "archive");
      !s.ok())
    return s;
  if (zip64) {
    sizes.clear();
    sizes.U64(entry.size).U64(entry.compressed_size);
    if (auto s = tools::WriteAllAt(w.fd, sizes.data(),
                                   entry.local_header_offset + kLocalHeaderBytes + name.size() + 4,
                                   "archive");
        !s.ok())
      return s;
  }
  w.entries.push_back(std::move(entry));
  return tools::Ok();
}

tools::Status ZipWriter::Finish() {
  Impl& w = *impl_;
  const std::uint64_t directory_offset = w.offset;
  Record out;
  for (const CentralEntry& e : w.entries) {
    const bool big_size = e.size >= kZip64Limit || e.compressed_size >= kZip64Limit;
    const bool far = e.local_header_offset >= kZip64Limit;
    // Only the fields that overflow go into the zip64 field, in this order.
    Record extra;
    if (big_size)
      extra.U64(e.size).U64(e.compressed_size);
    if (far)
      extra.U64(e.local_header_offset);
    const std::uint16_t version = big_size || far ? kVersionZip64 : kVersionDeflate;
    out.U32(0x02014b50)
        .U16(version)  // made by: MS-DOS attributes (none), this version of the format
        .U16(version)
        .U16(e.flags)
        .U16(kMethodDeflate)
        .U16(0)  // time
        .U16(0)  // date
        .U32(e.crc)
        .U32(big_size ? kZip64Limit : e.compressed_size)
        .U32(big_size ? kZip64Limit : e.size)
        .U16(e.name.size())
        .U16(extra.data().empty() ? 0 : extra.data().size() + 4)
        .U16(0)  // comment
        .U16(0)  // disk
        .U16(0)  // internal attributes
        .U32(0)  // external attributes
        .U32(far ? kZip64Limit : e.local_header_offset)
        .Bytes(e.name);
    if (!extra.data().empty())
      out.U16(0x0001).U16(extra.data().size()).Bytes(extra.data());
    if (out.data().size() >= kBlockBytes) {
      if (auto s = w.Write(out.data()); !s.ok())
        return s;
      out.clear();
    }
  }
  const std::uint64_t directory_size = w.offset + out.data().size() - directory_offset;
  const std::uint64_t count = w.entries.size();
  if (count >= 0xFFFF || directory_offset >= kZip64Limit || directory_size >= kZip64Limit) {
    const std::uint64_t zip64_end = w.offset + out.data().size();
    out.U32(0x06064b50)
        .U64(44)
        .U16(kVersionZip64)
        .U16(kVersionZip64)
        .U32(0)
        .U32(0)
        .U64(count)
        .U64(count)
        .U64(directory_size)
        .U64(directory_offset);
    out.U32(0x07064b50).U32(0).U64(zip64_end).U32(1);
  }
  out.U32(0x06054b50)
      .U16(0)
      .U16(0)
      .U16(std::min<std::uint64_t>(count, 0xFFFF))
      .U16(std::min<std::uint64_t>(count, 0xFFFF))
      .U32(std::min(directory_size, kZip64Limit))
      .U32(std::min(directory_offset, kZip64Limit))
      .U16(0);
  return w.Write(out.data());
}

}  // namespace file_storage::repository
