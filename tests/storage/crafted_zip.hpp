// Material for hostile archives: zip files written byte by byte, for the forms a zip library
// refuses to write (empty entry names, sizes in the headers that lie, entries that share one
// stored body), bytes that do not compress, and very deep paths.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace file_storage::testing {

struct CraftedEntry {
  std::string name = {};
  std::string content = {};  // stored as is, or deflated
  bool deflate = false;
  // The uncompressed size written in both headers; the real one when unset.
  std::optional<std::uint32_t> declared_size = {};
  // Points the central record at the body of this earlier entry instead of one of its own.
  std::optional<std::size_t> shares_body_of = {};
};

namespace crafted_detail {

inline void Put(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

inline std::string RawDeflate(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END)
    throw std::runtime_error("deflate failed");
  return out;
}

}  // namespace crafted_detail

// The archive's bytes: a local header and body per entry (unless it shares another's), then the
// central directory in entry order.
inline std::string CraftZip(const std::vector<CraftedEntry>& entries) {
  using crafted_detail::Put;
  struct Record {
    std::uint32_t crc, compressed, declared, offset;
    std::uint16_t method;
  };
  std::string out;
  std::vector<Record> records;
  for (const CraftedEntry& e : entries) {
    if (e.shares_body_of) {
      records.push_back(records.at(*e.shares_body_of));
      continue;
    }
    const std::string body = e.deflate ? crafted_detail::RawDeflate(e.content) : e.content;
    Record r{static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.content.data()),
                                              static_cast<uInt>(e.content.size()))),
             static_cast<std::uint32_t>(body.size()),
             e.declared_size.value_or(static_cast<std::uint32_t>(e.content.size())),
             static_cast<std::uint32_t>(out.size()), static_cast<std::uint16_t>(e.deflate ? 8 : 0)};
    Put(out, 0x04034b50, 4);
    Put(out, 20, 2);  // version needed
    Put(out, 0, 2);   // flags
    Put(out, r.method, 2);
    Put(out, 0, 4);  // time and date
    Put(out, r.crc, 4);
    Put(out, r.compressed, 4);
    Put(out, r.declared, 4);
    Put(out, e.name.size(), 2);
    Put(out, 0, 2);  // extra length
    out += e.name;
    out += body;
    records.push_back(r);
  }
  const std::size_t directory = out.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Record& r = records[i];
    const std::string& name = entries[i].name;
    Put(out, 0x02014b50, 4);
    Put(out, 20, 2);  // made by
    Put(out, 20, 2);  // version needed
    Put(out, 0, 2);
    Put(out, r.method, 2);
    Put(out, 0, 4);
    Put(out, r.crc, 4);
    Put(out, r.compressed, 4);
    Put(out, r.declared, 4);
    Put(out, name.size(), 2);
    Put(out, 0, 2);  // extra
    Put(out, 0, 2);  // comment
    Put(out, 0, 2);  // disk
    Put(out, 0, 2);  // internal attributes
    Put(out, name.empty() || name.back() != '/' ? 0 : 0x10, 4);
    Put(out, r.offset, 4);
    out += name;
  }
  const std::size_t directory_size = out.size() - directory;
  Put(out, 0x06054b50, 4);
  Put(out, 0, 2);
  Put(out, 0, 2);
  Put(out, entries.size(), 2);
  Put(out, entries.size(), 2);
  Put(out, directory_size, 4);
  Put(out, directory, 4);
  Put(out, 0, 2);
  return out;
}

// Bytes that deflate does not shrink.
inline std::string Incompressible(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (char& c : bytes) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    c = static_cast<char>(state);
  }
  return bytes;
}

// 2,000 levels of four-byte names ending in "/": deeper than the usual open-files limit of
// 1,024, and twice as long as a path one openat2 call takes.
inline std::string DeepDirectory() {
  std::string path;
  for (int i = 0; i < 2000; ++i)
    path += "lvl/";
  return path;
}

}  // namespace file_storage::testing
