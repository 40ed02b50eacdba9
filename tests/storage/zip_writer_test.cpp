/*
 * Tests ZipWriter by writing archives to a real file and reading them with independent readers.
 * Content is handed over through EntryReader callbacks that deliver bytes for a given offset; a
 * test calls Add for each entry, then Finish, and lets writer and descriptor go out of scope
 * before the file is opened again. ReadArchive checks names, content and sizes with libzip, and
 * some tests also run the unzip program. The cases cover block boundaries and thread counts,
 * compression quality, name flags, the Zip64 thresholds and entries that fail midway.
 */
#include "src/repository/zip_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/storage/temp_root.hpp"
#include "tools/core/unique_fd.hpp"

namespace file_storage::repository {
namespace {

namespace fs = std::filesystem;

// The fixed seed gives the same bytes on each run, and so the same compressed sizes. Deflate finds
// nothing to shorten in them.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s)
    c = static_cast<char>(gen());
  return s;
}

// Text that repeats with a period of a few KiB: deflate finds it through the window, also
// across the blocks the writer cuts it into.
std::string RepetitiveText(std::size_t n) {
  std::string s;
  // The number wraps after 300 lines, which makes a period of about 15 KB, well inside deflate's
  // window of 32 KiB.
  for (int line = 0; s.size() < n; ++line)
    s += "line " + std::to_string(line % 300) + " of a log that says the same things again\n";
  // Cuts the last line so that the length is exactly n, which the block boundary cases rely on.
  s.resize(n);
  return s;
}

// The reader keeps a reference and no copy, so the string must be a named object that lives until
// Add is done with it. At or past the end it returns 0 bytes.
EntryReader ReaderOf(const std::string& content) {
  return [&content](std::span<char> buffer, std::uint64_t offset) -> tools::Result<std::size_t> {
    if (offset >= content.size())
      return std::size_t{0};
    // Short reads on purpose: the writer must fill its blocks from several reads.
    const std::size_t n = std::min<std::size_t>({buffer.size(), content.size() - offset, 300000});
    std::memcpy(buffer.data(), content.data() + offset, n);
    return n;
  };
}

struct ReadBack {
  std::string name;
  std::string content;
  std::uint64_t compressed_size = 0;
};

// Reads every entry back with libzip, which checks the CRC of what it inflates.
std::vector<ReadBack> ReadArchive(const fs::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  EXPECT_NE(archive, nullptr) << "libzip error " << error;
  std::vector<ReadBack> entries;
  if (archive == nullptr)
    return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, ZIP_FL_ENC_RAW, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    // st.name points into the archive's own memory, so it is copied here, before zip_discard.
    ReadBack entry{.name = st.name, .content = {}, .compressed_size = st.comp_size};
    entry.content.resize(st.size);
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    EXPECT_NE(file, nullptr);
    if (file != nullptr) {
      // Checking the length separately from the close tells a short entry apart from a damaged
      // one.
      EXPECT_EQ(zip_fread(file, entry.content.data(), st.size), static_cast<zip_int64_t>(st.size))
          << st.name;
      EXPECT_EQ(zip_fclose(file), 0) << st.name << ": CRC or stream broken";
    }
    entries.push_back(std::move(entry));
  }
  zip_discard(archive);
  return entries;
}

// The same archive through Info-ZIP's unzip, a reader we did not write.
void ExpectUnzipAccepts(const fs::path& path) {
  // -t inflates and checks each entry without extracting it, and -qq silences the output, so the
  // exit status is the whole answer. The path is put in single quotes and must not contain one
  // itself.
  const std::string command = "unzip -tqq '" + path.string() + "' >/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << "unzip -t rejects " << path;
}

class ZipWriterTest : public ::testing::Test {
 protected:
  fs::path ArchivePath() const { return temp_.root() / "archive.zip"; }

  tools::UniqueFd OpenArchive() const {
    // O_TRUNC empties the file each time, so a test can write the same path again without remains
    // of a longer archive.
    return tools::UniqueFd(::open(ArchivePath().c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600));
  }

  testing::TempRoot temp_;
};

TEST_F(ZipWriterTest, EntriesOfEverySizeReadBackTheSameWithAnyNumberOfThreads) {
  const std::size_t mib = 1 << 20;
  // Sizes on and around the 1 MiB block: none, less than one, exactly one, exactly two, two and a
  // single byte, and 7 MiB + 12345, whose eighth block is only partly filled.
  const std::vector<std::pair<std::string, std::string>> contents = {
      {"empty", ""},
      {"short.txt", "a few bytes"},
      {"one-block.bin", RandomBytes(mib, 1)},
      {"round.bin", RandomBytes(2 * mib, 2)},
      {"round-and-a-byte.bin", RandomBytes(2 * mib + 1, 3)},
      {"dir/several-rounds.bin", RandomBytes(7 * mib + 12345, 4)},
      {"dir/text.log", RepetitiveText(5 * mib + 7)},
  };
  // The number of threads may change how the work is shared out but not what is read back.
  for (unsigned threads : {1u, 2u, 3u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    {
      auto fd = OpenArchive();
      // Declared after fd, so it is destroyed first and never outlives the descriptor it was
      // given.
      ZipWriter writer(fd.get(), threads);
      for (const auto& [name, content] : contents)
        ASSERT_TRUE(writer.Add(tools::Context(), name, content.size(), ReaderOf(content)).ok());
      ASSERT_TRUE(writer.Finish().ok());
    }
    auto entries = ReadArchive(ArchivePath());
    ASSERT_EQ(entries.size(), contents.size());
    for (std::size_t i = 0; i < contents.size(); ++i) {
      EXPECT_EQ(entries[i].name, contents[i].first);
      // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of binary
      // data on a mismatch.
      EXPECT_TRUE(entries[i].content == contents[i].second) << contents[i].first;
    }
    ExpectUnzipAccepts(ArchivePath());
  }
}

TEST_F(ZipWriterTest, BlocksCompressAsWellAsOneStreamBecauseEachStartsWithTheWindowBeforeIt) {
  const std::string text = RepetitiveText(6 << 20);
  // Goes in as the capacity of the buffer and comes out of compress2 as the real compressed
  // length, the yardstick for the writer.
  uLongf single = compressBound(text.size());
  std::vector<Bytef> out(single);
  ASSERT_EQ(compress2(out.data(), &single, reinterpret_cast<const Bytef*>(text.data()), text.size(),
                      Z_DEFAULT_COMPRESSION),
            Z_OK);
  {
    auto fd = OpenArchive();
    ZipWriter writer(fd.get(), 2);
    ASSERT_TRUE(writer.Add(tools::Context(), "text.log", text.size(), ReaderOf(text)).ok());
    ASSERT_TRUE(writer.Finish().ok());
  }
  auto entries = ReadArchive(ArchivePath());
  ASSERT_EQ(entries.size(), 1u);
  // Six blocks: a flush and new code tables each, never a cold start that spells a period of the
  // text out again (several KiB per block).
  EXPECT_LE(entries[0].compressed_size, single + 1024);
}

TEST_F(ZipWriterTest, ContentThatDoesNotShrinkIsStoredAndTextAfterItStillCompresses) {
  // Noise first, text after it in the same block: each part must get what suits it.
  const std::string noise = RandomBytes(512 * 1024, 6);
  const std::string text = RepetitiveText(1536 * 1024);
  // 512 KiB of noise and 1.5 MiB of text fill exactly two blocks. The change falls in the middle
  // of the first one, so a single choice for the whole block would suit only one half.
  const std::string content = noise + text;
  {
    auto fd = OpenArchive();
    ZipWriter writer(fd.get(), 2);
    ASSERT_TRUE(writer.Add(tools::Context(), "noise", noise.size(), ReaderOf(noise)).ok());
    ASSERT_TRUE(writer.Add(tools::Context(), "mixed", content.size(), ReaderOf(content)).ok());
    ASSERT_TRUE(writer.Finish().ok());
  }
  auto entries = ReadArchive(ArchivePath());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[1].content == content);
  // Stored: five bytes of block header per 64 KiB at most, plus the probes' block ends.
  EXPECT_LE(entries[0].compressed_size, noise.size() + 256);
  // The noise may take its stored size, and the text at most a twentieth of its own, here about 77
  // KiB.
  EXPECT_LE(entries[1].compressed_size, noise.size() + 256 + text.size() / 20);
}

TEST_F(ZipWriterTest, NamesBeyondAsciiAreMarkedUtf8) {
  {
    auto fd = OpenArchive();
    ZipWriter writer(fd.get(), 1);
    // A named string, because the reader refers to it even for entries of size 0.
    const std::string empty;
    for (const char* name : {"plain.txt", "Grüße/über.txt"})
      ASSERT_TRUE(writer.Add(tools::Context(), name, 0, ReaderOf(empty)).ok());
    ASSERT_TRUE(writer.Finish().ok());
  }
  const std::string bytes = testing::ReadWhole(ArchivePath());
  std::vector<std::uint16_t> flags;
  // Walks the central headers, where the flags are a little-endian 16-bit field at offset 8. The
  // bytes go through unsigned char so that a value above 127 is not sign-extended.
  for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos;
       at = bytes.find("PK\x01\x02", at + 4))
    flags.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at + 8]) |
                                               static_cast<unsigned char>(bytes[at + 9]) << 8));
  // Bit 11 declares the name to be UTF-8. Whole values are compared, so the plain name must have
  // no flag set at all.
  EXPECT_EQ(flags, (std::vector<std::uint16_t>{0, 1 << 11}));
  auto entries = ReadArchive(ArchivePath());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].name, "Grüße/über.txt");
}

TEST_F(ZipWriterTest, MoreEntriesThanTheClassicRecordsCountGetZip64EndRecords) {
  // The classic end record counts entries in 16 bits, up to 65535, so 70000 needs the Zip64
  // records.
  constexpr int kEntries = 70000;
  {
    auto fd = OpenArchive();
    ZipWriter writer(fd.get(), 1);
    const std::string content = "x";
    for (int i = 0; i < kEntries; ++i)
      ASSERT_TRUE(writer.Add(tools::Context(), "f" + std::to_string(i), 1, ReaderOf(content)).ok());
    ASSERT_TRUE(writer.Finish().ok());
  }
  auto entries = ReadArchive(ArchivePath());
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kEntries));
  // The last entry lies beyond the 16-bit count; a reader going by a wrapped number would stop
  // long before it.
  EXPECT_EQ(entries.back().name, "f" + std::to_string(kEntries - 1));
  EXPECT_EQ(entries.back().content, "x");
  ExpectUnzipAccepts(ArchivePath());
}

TEST_F(ZipWriterTest, AnEntryOfMoreThanFourGibibytesGetsZip64Sizes) {
  // Zeros compress a thousandfold, so the archive stays small while the entry passes 4 GiB.
  const std::uint64_t size = (4ull << 30) + 4097;
  const std::string after = "after";
  {
    auto fd = OpenArchive();
    ZipWriter writer(fd.get(), 2);
    ASSERT_TRUE(
        writer
            .Add(tools::Context(), "zeros", size,
                 [&](std::span<char> buffer, std::uint64_t offset) -> tools::Result<std::size_t> {
                   // The minimum is taken in 64 bits, since the remaining size does not fit 32
                   // bits at the start.
                   const auto n = std::min<std::uint64_t>(buffer.size(), size - offset);
                   std::memset(buffer.data(), 0, n);
                   return static_cast<std::size_t>(n);
                 })
            .ok());
    // An ordinary entry behind the big one starts after its data and must still be found and read
    // correctly.
    ASSERT_TRUE(writer.Add(tools::Context(), "after", after.size(), ReaderOf(after)).ok());
    ASSERT_TRUE(writer.Finish().ok());
  }
  int error = 0;
  zip_t* archive = zip_open(ArchivePath().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(archive, nullptr) << "libzip error " << error;
  zip_stat_t st;
  ASSERT_EQ(zip_stat_index(archive, 0, 0, &st), 0);
  // Read from the directory only; libzip does not inflate the 4 GiB here.
  EXPECT_EQ(st.size, size);
  zip_discard(archive);
  // unzip inflates the whole entry and checks its CRC.
  ExpectUnzipAccepts(ArchivePath());
}

TEST_F(ZipWriterTest, AReadFailureOrAnEndedContextFailsTheEntry) {
  const std::string content = RandomBytes(5 << 20, 5);
  auto fd = OpenArchive();
  ZipWriter writer(fd.get(), 2);
  // The reader's own error must come out of Add as it is, without another message around it.
  auto failed = writer.Add(tools::Context(), "broken", content.size(),
                           [](std::span<char>, std::uint64_t) -> tools::Result<std::size_t> {
                             return tools::Error("read broken: input/output error");
                           });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "read broken: input/output error");

  auto [ctx, cancel] = tools::WithCancel(tools::Context());
  int reads = 0;
  EntryReader reader = ReaderOf(content);
  // Uses the writer whose last entry failed: the new call reports its own reason, not the earlier
  // one.
  auto cancelled = writer.Add(ctx, "cancelled", content.size(),
                              [&](std::span<char> buffer, std::uint64_t offset) {
                                // The third read cancels but still delivers its bytes, so the
                                // failure can only come from the writer looking at the context.
                                if (++reads == 3)
                                  cancel();
                                return reader(buffer, offset);
                              });
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().Message(), "context canceled");
  // 5 MiB at 300000 bytes a read needs at least 18 reads. Fewer than 17 shows that the writer
  // stopped early and did not read to the end first.
  EXPECT_LT(static_cast<std::size_t>(reads), content.size() / 300000);
}

}  // namespace
}  // namespace file_storage::repository
