/*
 * Zeroes the date and time fields of a finished zip archive in place, without moving a byte of it.
 * ZeroTimestamps works backwards from the end record at the file's tail to the central directory,
 * loads that directory whole, and follows each of its records to the matching local header. Local
 * headers are patched on disk as the loop reaches them, while central records are cleared in
 * memory and written back together after the loop. An error return can therefore leave some local
 * headers already cleared.
 */
#include "src/repository/zip_timestamps.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "src/repository/confined_dir.hpp"
#include "tools/core/fd_io.hpp"

namespace file_storage::repository {
namespace {

// Goes from the highest byte down, so the bytes 50 4B 01 02 give 0x02014b50. The caller has to
// make sure that at + width stays within bytes.
std::uint64_t Little(const std::vector<std::uint8_t>& bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
  return value;
}

// Reads exactly bytes.size() bytes of the archive at offset.
bool ReadExactly(int fd, std::vector<std::uint8_t>& bytes, std::uint64_t offset) {
  auto n = tools::ReadFullAt(fd, {reinterpret_cast<char*>(bytes.data()), bytes.size()}, offset,
                             "archive");
  // A short read counts as failure too, so callers never parse a partly filled buffer.
  return n.ok() && *n == bytes.size();
}

bool WriteExactly(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  return tools::WriteAllAt(fd, {reinterpret_cast<const char*>(data), size}, offset, "archive").ok();
}

}  // namespace

tools::Status ZeroTimestamps(int archive_fd) {
  const tools::Error malformed("unexpected archive layout");
  constexpr std::size_t kEndRecord = 22, kCentralHeader = 46, kLocalHeader = 30;
  struct stat st {};
  if (::fstat(archive_fd, &st) != 0)
    return tools::Error::FromErrno(errno, "stat", "archive");
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  if (file_size < kEndRecord)
    return malformed;
  const std::uint64_t end = file_size - kEndRecord;  // the archive has no comment
  std::vector<std::uint8_t> record(kEndRecord);
  if (!ReadExactly(archive_fd, record, end) || Little(record, 0, 4) != 0x06054b50)
    return malformed;
  std::uint64_t entries = Little(record, 10, 2);
  std::uint64_t directory_size = Little(record, 12, 4);
  std::uint64_t directory = Little(record, 16, 4);
  // One field at its maximum is enough to take all three values from the zip64 end record, which
  // is found through the 20-byte locator directly before the end record.
  if (entries == 0xFFFF || directory == 0xFFFFFFFF || directory_size == 0xFFFFFFFF) {
    std::vector<std::uint8_t> locator(20);
    if (end < 20 || !ReadExactly(archive_fd, locator, end - 20) ||
        Little(locator, 0, 4) != 0x07064b50)
      return malformed;
    std::vector<std::uint8_t> zip64_end(56);
    if (!ReadExactly(archive_fd, zip64_end, Little(locator, 8, 8)) ||
        Little(zip64_end, 0, 4) != 0x06064b50)
      return malformed;
    entries = Little(zip64_end, 32, 8);
    directory_size = Little(zip64_end, 40, 8);
    directory = Little(zip64_end, 48, 8);
  }
  if (directory + directory_size > file_size)
    return malformed;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(directory_size));
  if (!ReadExactly(archive_fd, bytes, directory))
    return malformed;
  const std::uint8_t zero[4] = {0, 0, 0, 0};
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < entries; ++i) {
    if (at + kCentralHeader > bytes.size() || Little(bytes, at, 4) != 0x02014b50)
      return malformed;
    const std::size_t name_len = Little(bytes, at + 28, 2);
    const std::size_t extra_len = Little(bytes, at + 30, 2);
    const std::size_t comment_len = Little(bytes, at + 32, 2);
    if (at + kCentralHeader + name_len + extra_len + comment_len > bytes.size())
      return malformed;
    std::uint64_t local = Little(bytes, at + 42, 4);
    if (local == 0xFFFFFFFF) {
      // The real offset sits in the zip64 extra field, after the sizes that overflowed.
      std::size_t skip = (Little(bytes, at + 24, 4) == 0xFFFFFFFF ? 8 : 0) +
                         (Little(bytes, at + 20, 4) == 0xFFFFFFFF ? 8 : 0);
      // With both sizes overflowed skip is 16, so the field needs at least 24 bytes of data and
      // the offset starts 20 bytes into it, past its 4-byte id and size.
      std::size_t field = at + kCentralHeader + name_len;
      const std::size_t extra_end = field + extra_len;
      // Stays in place when no fitting field turns up, and then fails the range check below as
      // malformed.
      local = file_size;
      while (field + 4 <= extra_end) {
        const std::size_t size = Little(bytes, field + 2, 2);
        if (Little(bytes, field, 2) == 0x0001 && skip + 8 <= size &&
            field + 4 + size <= extra_end) {
          local = Little(bytes, field + 4 + skip, 8);
          break;
        }
        field += 4 + size;
      }
    }
    // The signature is checked before the write, so a wrong offset does not overwrite entry data.
    std::vector<std::uint8_t> signature(4);
    if (local + kLocalHeader > file_size || !ReadExactly(archive_fd, signature, local) ||
        Little(signature, 0, 4) != 0x04034b50)
      return malformed;
    // The four bytes lie at 12 here but at 10 in the local header, which has one version field
    // where the central record has two.
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + 12), 4, 0);
    if (!WriteExactly(archive_fd, zero, sizeof zero, local + 10))
      return tools::Error::FromErrno(errno, "write", "archive");
    at += kCentralHeader + name_len + extra_len + comment_len;
  }
  if (!WriteExactly(archive_fd, bytes.data(), bytes.size(), directory))
    return tools::Error::FromErrno(errno, "write", "archive");
  return tools::Ok();
}

}  // namespace file_storage::repository
