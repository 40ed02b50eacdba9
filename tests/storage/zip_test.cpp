/*
 * Exercises zip unpacking and packing through FileSystemRepo against real files in a temporary
 * root. The unpacking tests place an archive in bucket b1, made by libzip through WriteArchive or
 * byte by byte through CraftZip when libzip would not produce it, and UnpackStored then opens it
 * and unpacks it into b1/x. Results are judged by a Snapshot of the tree, the error chain and the
 * byte count. The packing tests go the other way: Pack runs ZipRecursive into a scratch file, and
 * ReadArchive lists the bytes again with libzip. The fixture's root, repo and umask are shared by
 * all helpers, so tests that loop must clear the target themselves.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "src/repository/fs_repo.hpp"
#include "src/repository/fs_zip.hpp"
#include "src/repository/metadata.hpp"
#include "tests/storage/crafted_zip.hpp"
#include "tests/storage/process_limits.hpp"
#include "tests/storage/temp_root.hpp"

namespace file_storage::repository {
namespace {

using testing::CraftedEntry;
using testing::CraftZip;
using testing::DeepDirectory;
using testing::Incompressible;
using testing::ReadWhole;
using testing::Snapshot;
using testing::WriteWhole;
namespace fs = std::filesystem;

struct Entry {
  Entry(std::string name, std::string content, std::optional<mode_t> unix_mode = std::nullopt,
        bool stored = false)
      : name(std::move(name)), content(std::move(content)), unix_mode(unix_mode), stored(stored) {}

  std::string name;
  std::string content;
  // Optional rather than a plain 0, because mode 0 is a case of its own: the "none" entry records
  // it, while "plain" records nothing.
  std::optional<mode_t> unix_mode;  // recorded as made on Unix when set
  bool stored;                      // no compression, so tests can corrupt the bytes
};

// Writes an archive with exactly these entries, in this order, to `path`.
void WriteArchive(const fs::path& path, const std::vector<Entry>& entries) {
  // The ASSERT macros below need a function that returns void, so failures are reported here and
  // not through a return value.
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const Entry& e : entries) {
    zip_int64_t index = -1;
    // A trailing slash makes a directory entry; the content of such an Entry is ignored.
    if (!e.name.empty() && e.name.back() == '/') {
      index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // The last argument 0 leaves the buffer with the caller. libzip reads it only in zip_close,
      // so `entries` must stay alive and unchanged until then.
      zip_source_t* source = zip_source_buffer(archive, e.content.data(), e.content.size(), 0);
      index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_RAW);
    }
    ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(archive);
    if (e.stored)
      zip_set_file_compression(archive, index, ZIP_CM_STORE, 0);
    // The Unix mode sits in the upper 16 bits of the external attributes, hence the shift.
    if (e.unix_mode)
      zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16);
  }
  // Nothing reaches the disk before this call, which reads the sources, compresses them and writes
  // the file. Its result therefore has to be checked as well.
  ASSERT_EQ(zip_close(archive), 0);
}

class ZipTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process and is fixed here because the permission tests expect
  // exact modes, such as 0777 turning into 0755.
  ZipTest() : repo_(temp_.root().string()) {
    ::umask(022);
    fs::create_directories(temp_.root() / "b1");
  }

  // Builds archive.zip from the entries and unpacks it in one go. Tests that alter the bytes, or
  // need a snapshot between the two steps, call WriteArchive and UnpackStored themselves.
  tools::Result<std::int64_t> Unpack(const std::vector<Entry>& entries, std::string name = "x") {
    const fs::path archive_path = temp_.root() / "b1" / "archive.zip";
    WriteArchive(archive_path, entries);
    return UnpackStored("archive.zip", name);
  }

  tools::Result<std::int64_t> UnpackStored(std::string archive, std::string name) {
    return UnpackStored(std::move(archive), std::move(name), repo_);
  }

  // Opens the archive through the repo as a caller would, hands over its size as found on disk,
  // and checks that UnpackZip has closed the descriptor whether or not unpacking worked. The repo
  // is a parameter so that a test can pass one with other limits.
  tools::Result<std::int64_t> UnpackStored(std::string archive, std::string name,
                                           const FileSystemRepo& repo) {
    auto file = repo.OpenFile(ctx_, "b1", archive);
    EXPECT_TRUE(file.ok());
    const auto size = static_cast<std::int64_t>(fs::file_size(temp_.root() / "b1" / archive));
    auto written = repo.UnpackZip(ctx_, *file, size, "b1", name);
    EXPECT_EQ(file->file_storage_file()->fd(), -1) << "the archive must be closed";
    return written;
  }

  // Matches the default name "x" of Unpack; a test that unpacks under another name cannot use it.
  fs::path Target() const { return temp_.root() / "b1" / "x"; }

  // Packs into an anonymous file and reads the archive back.
  tools::Result<std::vector<std::uint8_t>> Pack(std::string_view path) {
    // A failure to create the file or to pack is returned to the test, since some tests expect it;
    // trouble while reading back is a test failure at once.
    auto sink = repo_.CreateScratchFile();
    if (!sink.ok())
      return sink.error();
    tools::Status packed = repo_.ZipRecursive(ctx_, path, *sink);
    if (!packed.ok())
      return packed.error();
    auto size = sink->Size();
    EXPECT_TRUE(size.ok());
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*size));
    // pread starts at offset 0 wherever writing left the file position.
    EXPECT_EQ(::pread(sink->fd(), bytes.data(), bytes.size(), 0),
              static_cast<ssize_t>(bytes.size()));
    return bytes;
  }

  // Declared before repo_ because members are built in this order: the repo's constructor takes
  // the path of a root that must already exist, and the root outlives the repo.
  testing::TempRoot temp_;
  FileSystemRepo repo_;
  tools::Context ctx_;
};

TEST_F(ZipTest, UnpacksDirectoriesAndFilesAndCountsTheBytes) {
  const std::string big(5000, 'z');  // several 1024-byte copy steps
  // "a/../b.txt" stays inside the target once resolved, so it is accepted and lands as b.txt,
  // without a directory "a" being made.
  auto written = Unpack({{"dir/", ""}, {"dir/f.txt", "hello"}, {"a/../b.txt", big}});
  ASSERT_TRUE(written.ok()) << written.error().Text();
  // 5 bytes of "hello" and 5000 of `big`; the directory entry adds nothing.
  EXPECT_EQ(*written, 5005);
  EXPECT_EQ(Snapshot(Target()), (std::map<std::string, std::string>{
                                    {"dir/", ""}, {"dir/f.txt", "hello"}, {"b.txt", big}}));
}

TEST_F(ZipTest, RefusesTaintedEntryNames) {
  // A sibling whose name begins with the target's own name: a check that only compared the prefix
  // "b1/x" would let "../x2/f" through.
  fs::create_directories(temp_.root() / "b1" / "x2");
  for (const std::string name : {"../evil.txt", "../x2/f", "/abs.txt", "a/../../evil.txt"}) {
    SCOPED_TRACE(name);
    // Written before the snapshot, so that the archive itself is in both states and only the
    // effect of unpacking is compared.
    WriteArchive(temp_.root() / "b1" / "archive.zip", {{name, "evil"}});
    const auto before = Snapshot(temp_.root());
    auto written = UnpackStored("archive.zip", "x");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().Text(),
              "repository fileSystemRepo UnpackZip unpackArchiveEntry failed: repository "
              "fileSystemRepo unpackArchiveEntry sanitizeArchivePath failed: content filepath "
              "is tainted: " +
                  name);
    // Directories show up in a snapshot too, so equality also means that no empty target was left
    // behind.
    EXPECT_EQ(Snapshot(temp_.root()), before);
    // The count outside the root must stay at one; an extra file there would raise it.
    EXPECT_EQ(Snapshot(temp_.outside()).size(), 1u);
  }
}

TEST_F(ZipTest, StopsAtTheFirstBadEntryKeepingWhatWasWritten) {
  // Entries are handled in archive order, and there is no rollback: the first file stays, the
  // second fails, the third is never reached.
  auto written = Unpack({{"first.txt", "1"}, {"../evil.txt", "2"}, {"third.txt", "3"}});
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(fs::exists(Target() / "first.txt"));
  EXPECT_FALSE(fs::exists(Target() / "third.txt"));
}

// The recorded mode is cut to its lower nine bits, gains owner read and write, and then passes the
// umask 022. So 04755 loses setuid and gives 0755, 0 gives 0600, and 0444 becomes 0644.
TEST_F(ZipTest, KeepsOnlyPlainPermissionBitsWithOwnerReadWrite) {
  auto written = Unpack({{"setuid", "a", 04755},
                         {"sticky", "b", 01777},
                         {"none", "c", 0},
                         {"readonly", "d", 0444},
                         {"plain", "e"}});
  ASSERT_TRUE(written.ok()) << written.error().Text();
  auto perm = [&](const char* name) {
    // Masks with 07777 and not 0777, so that a surviving setuid or sticky bit would show in the
    // comparison.
    return static_cast<mode_t>(fs::status(Target() / name).permissions()) & 07777;
  };
  EXPECT_EQ(perm("setuid"), 0755u);
  EXPECT_EQ(perm("sticky"), 0755u);  // 0777 less the umask 022
  EXPECT_EQ(perm("none"), 0600u);
  EXPECT_EQ(perm("readonly"), 0644u);
  // No mode was set for this entry; the result equals 0666 less the umask.
  EXPECT_EQ(perm("plain"), 0644u);
}

TEST_F(ZipTest, ACorruptEntryFailsTheCopy) {
  const fs::path archive_path = temp_.root() / "b1" / "archive.zip";
  // Stored without compression, so that the text can be found literally in the archive and
  // changed.
  WriteArchive(archive_path, {{"f.txt", "precious content", std::nullopt, true}});
  std::string bytes = ReadWhole(archive_path);
  // One byte changes and the length stays the same, so the headers still fit and only the recorded
  // CRC gives the damage away.
  bytes[bytes.find("precious")] = 'X';
  WriteWhole(archive_path, bytes);

  auto written = UnpackStored("archive.zip", "x");
  ASSERT_FALSE(written.ok());
  // Message() gives only the outermost layer of the error, and Cause() steps one layer inwards;
  // Text(), used in other tests, joins the layers with ": ".
  EXPECT_EQ(written.error().Message(),
            "repository fileSystemRepo UnpackZip unpackArchiveEntry failed");
  EXPECT_EQ(written.error().Cause()->Message(),
            "repository fileSystemRepo unpackArchiveEntry Copy failed");
}

TEST_F(ZipTest, ANonZipFileFailsAtTheReader) {
  WriteWhole(temp_.root() / "b1" / "notes.txt", "this is not an archive at all");
  auto written = UnpackStored("notes.txt", "x");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().Message(), "repository fileSystemRepo UnpackZip NewReader failed");
  // The archive is opened before the target is made, so a file that is no zip leaves no directory.
  EXPECT_FALSE(fs::exists(Target()));
}

TEST_F(ZipTest, AnArchiveWithoutEntriesMakesAnEmptyDirectory) {
  // libzip writes no file for an archive without entries: write the bare end record.
  WriteWhole(temp_.root() / "b1" / "archive.zip", CraftZip({}));
  auto written = UnpackStored("archive.zip", "x");
  ASSERT_TRUE(written.ok()) << written.error().Text();
  EXPECT_EQ(*written, 0);
  // The target is made even though no entry asks for it.
  EXPECT_TRUE(fs::is_directory(Target()));
  EXPECT_TRUE(fs::is_empty(Target()));
}

TEST_F(ZipTest, RefusesAFileEntryThatNamesTheTargetItself) {
  // Four spellings that all resolve to the target directory: nothing at all, the dot, and two that
  // step into a directory and out again.
  for (const std::string name : {"", ".", "a/..", "b/../."}) {
    SCOPED_TRACE("\"" + name + "\"");
    // Needed for the check at the end of the loop, which must see only what this round did.
    fs::remove_all(Target());
    WriteWhole(temp_.root() / "b1" / "archive.zip",
               CraftZip({{.name = name, .content = "would replace the directory"}}));
    auto written = UnpackStored("archive.zip", "x");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().Text(),
              "repository fileSystemRepo UnpackZip unpackArchiveEntry failed: repository "
              "fileSystemRepo unpackArchiveEntry sanitizeArchivePath failed: content filepath "
              "names the target itself: " +
                  name);
    EXPECT_FALSE(fs::exists(Target()));
  }
  // As a directory entry it is only the target itself, which some tools record.
  fs::remove_all(Target());
  // "./" resolves to the target as well but is a directory entry, so it is accepted, and "./a.txt"
  // after it lands as a.txt.
  WriteWhole(temp_.root() / "b1" / "archive.zip",
             CraftZip({{.name = "./"}, {.name = "./a.txt", .content = "a"}}));
  auto written = UnpackStored("archive.zip", "x");
  ASSERT_TRUE(written.ok()) << written.error().Text();
  EXPECT_EQ(Snapshot(Target()), (std::map<std::string, std::string>{{"a.txt", "a"}}));
}

TEST_F(ZipTest, AnArchivePastALimitIsRefused) {
  // Noise that deflate can hardly shrink, so its ratio stays near 1 and under the limit of 2. Two
  // such entries are exactly 80 KiB or 81920 bytes: allowed at 80 * 1024, refused at one byte
  // less.
  const std::string random = Incompressible(40 * 1024);
  // 1 MiB that deflates to about a thousandth of its size, far past the allowed ratio of 100.
  const std::string zeros(1 << 20, '\0');
  struct Case {
    std::string what;
    // Each case names just the limit it is about; the others keep the defaults of ArchiveLimits.
    ArchiveLimits limits;
    // A small declared_size checks that real output is counted and not the header's claim: two
    // bodies of 40 KiB that claim 10 bytes each still break a limit of 64 KiB. shares_body_of
    // points several entries at one compressed body, so eleven entries of 1 MiB pass 10 MiB while
    // the archive holds that body once.
    std::vector<CraftedEntry> entries;
    std::string refusal;  // empty: the archive unpacks
  };
  // Limits are tested from both sides where it matters. Directories count as entries, so "a", "b"
  // and "c/" fill a limit of three. Depth is measured on the resolved path and includes the last
  // name: "a/b/../b/c/" lies three levels deep despite its five parts, while "a/b/c/d.txt" lies
  // four deep.
  const std::vector<Case> cases{
      {"size within the limit",
       {.max_unpacked_size = 80 * 1024},
       {{.name = "a", .content = random}, {.name = "b", .content = random}},
       ""},
      {"size past the limit",
       {.max_unpacked_size = 80 * 1024 - 1},
       {{.name = "a", .content = random}, {.name = "b", .content = random}},
       "archive unpacks to more than 81919 bytes"},
      {"sizes declared too small",
       {.max_unpacked_size = 64 * 1024},
       {{.name = "a", .content = random, .deflate = true, .declared_size = 10},
        {.name = "b", .content = random, .deflate = true, .declared_size = 10}},
       "archive unpacks to more than 65536 bytes"},
      {"entries within the limit",
       {.max_entries = 3},
       {{.name = "a"}, {.name = "b"}, {.name = "c/"}},
       ""},
      {"entries past the limit",
       {.max_entries = 3},
       {{.name = "a"}, {.name = "b"}, {.name = "c/"}, {.name = "d"}},
       "archive has more than 3 entries"},
      {"depth within the limit",
       {.max_depth = 3},
       {{.name = "a/b/c.txt", .content = "deep"}, {.name = "a/b/../b/c/"}},
       ""},
      {"file past the depth limit",
       {.max_depth = 3},
       {{.name = "a/b/c/d.txt", .content = "too deep"}},
       "archive entry a/b/c/d.txt lies more than 3 levels deep"},
      {"directory past the depth limit",
       {.max_depth = 3},
       {{.name = "a/b/c/d/"}},
       "archive entry a/b/c/d/ lies more than 3 levels deep"},
      {"ratio within the limit",
       {.max_ratio = 2},
       {{.name = "a", .content = random, .deflate = true}},
       ""},
      {"ratio past the limit",
       {.max_ratio = 100},
       {{.name = "zeros", .content = zeros, .deflate = true}},
       "archive unpacks to more than 100 times its own size"},
      {"ratio past the limit with sizes declared too small",
       {.max_ratio = 100},
       {{.name = "zeros", .content = zeros, .deflate = true, .declared_size = 0}},
       "archive unpacks to more than 100 times its own size"},
      {"overlapping entries past the size limit",
       {.max_unpacked_size = 10 << 20},
       {{.name = "0", .content = zeros, .deflate = true},
        {.name = "1", .shares_body_of = 0},
        {.name = "2", .shares_body_of = 0},
        {.name = "3", .shares_body_of = 0},
        {.name = "4", .shares_body_of = 0},
        {.name = "5", .shares_body_of = 0},
        {.name = "6", .shares_body_of = 0},
        {.name = "7", .shares_body_of = 0},
        {.name = "8", .shares_body_of = 0},
        {.name = "9", .shares_body_of = 0},
        {.name = "10", .shares_body_of = 0}},
       "archive unpacks to more than 10485760 bytes"},
      {"overlapping entries with sizes declared too small",
       {.max_unpacked_size = 3 << 20},
       {{.name = "0", .content = zeros, .deflate = true, .declared_size = 1},
        {.name = "1", .shares_body_of = 0},
        {.name = "2", .shares_body_of = 0},
        {.name = "3", .shares_body_of = 0}},
       "archive unpacks to more than 3145728 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Files from the previous case would otherwise count towards on_disk below.
    fs::remove_all(Target());
    WriteWhole(temp_.root() / "b1" / "archive.zip", CraftZip(c.entries));
    // A second repo on the same root that differs from repo_ in its limits.
    FileSystemRepo limited(temp_.root().string(), c.limits);
    auto written = UnpackStored("archive.zip", "x", limited);
    if (c.refusal.empty()) {
      EXPECT_TRUE(written.ok()) << written.error().Text();
      EXPECT_TRUE(fs::is_directory(Target()));
      continue;
    }
    ASSERT_FALSE(written.ok());
    // The refusal travels as a typed detail inside the wrapped error, so callers can tell a broken
    // limit from other failures without parsing text. The same sentence must also end the full
    // text.
    const auto* limit = written.error().Find<ArchiveLimitDetail>();
    ASSERT_NE(limit, nullptr) << written.error().Text();
    EXPECT_EQ(limit->broken, c.refusal);
    EXPECT_TRUE(written.error().Text().ends_with(": " + c.refusal)) << written.error().Text();
    // Nothing is written past the limit: at most what came before the entry that broke it.
    std::uintmax_t on_disk = 0;
    // The target may be missing altogether when the refusal came before it was made.
    if (fs::exists(Target()))
      for (const auto& entry : fs::recursive_directory_iterator(Target()))
        on_disk += entry.is_regular_file() ? entry.file_size() : 0;
    // The bound follows the limit in force: the size limit if it is above zero, else the ratio
    // times the size of the archive file. With neither above zero it is 0, so a refusal over the
    // number of entries or the depth must then leave no file content at all.
    const std::uintmax_t cap =
        c.limits.max_unpacked_size > 0 ? static_cast<std::uintmax_t>(c.limits.max_unpacked_size)
        : c.limits.max_ratio > 0       ? static_cast<std::uintmax_t>(c.limits.max_ratio) *
                                       fs::file_size(temp_.root() / "b1" / "archive.zip")
                                 : 0;
    EXPECT_LE(on_disk, cap);
  }
}

// Reads an archive back: entry names in central-directory order, with their contents.
std::vector<std::pair<std::string, std::string>> ReadArchive(
    const std::vector<std::uint8_t>& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 means libzip does not take over the buffer, so `bytes` must outlive the archive opened
  // on it.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  // ZIP_CHECKCONS adds stricter checks that the local headers and the central directory agree.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  EXPECT_NE(archive, nullptr) << zip_error_strerror(&error);
  std::vector<std::pair<std::string, std::string>> entries;
  if (archive == nullptr)
    return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    // The packer is expected to use deflate for each entry, even for content of a few bytes.
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    std::string content(st.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    EXPECT_EQ(zip_fread(file, content.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(file);
    entries.emplace_back(st.name, content);
  }
  // Closes without writing; the archive was only read.
  zip_discard(archive);
  return entries;
}

// The date and time fields of every local and central header are zero.
void ExpectZeroTimestamps(const std::vector<std::uint8_t>& bytes) {
  const std::string data(bytes.begin(), bytes.end());
  int headers = 0;
  // Searches for signatures instead of parsing the records. Other records that start with "PK",
  // such as the end record, match neither comparison and are passed over.
  for (std::size_t at = data.find("PK"); at != std::string::npos; at = data.find("PK", at + 2)) {
    // Counted from the signature. The central header has one more two-byte field in front, which
    // moves time and date from offset 10 to 12; together they take four bytes.
    std::size_t time_offset = 0;
    if (data.compare(at, 4, std::string("PK\x03\x04", 4)) == 0)
      time_offset = 10;
    else if (data.compare(at, 4, std::string("PK\x01\x02", 4)) == 0)
      time_offset = 12;
    else
      continue;
    ++headers;
    EXPECT_EQ(data.substr(at + time_offset, 4), std::string(4, '\0'));
  }
  // Guards against passing on data in which no header was found.
  EXPECT_GT(headers, 0);
}

TEST_F(ZipTest, PacksATreeDepthFirstInLexicalOrder) {
  const fs::path tree = temp_.root() / "b1" / "tree";
  // Created in another order than the one expected below, so the order must come from the packer.
  // It compares bytes, which puts "C.txt" before "a.txt".
  WriteWhole(tree / "b.txt", "bee");
  WriteWhole(tree / "a.txt", "ay");
  WriteWhole(tree / "C.txt", "upper");
  WriteWhole(tree / "sub" / "d.txt", "dee");
  fs::create_directories(tree / "empty");

  auto bytes = Pack("b1/tree");
  ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
  // Names are relative to the packed directory, without "tree/", and the empty directory has no
  // entry.
  EXPECT_EQ(ReadArchive(*bytes),
            (std::vector<std::pair<std::string, std::string>>{
                {"C.txt", "upper"}, {"a.txt", "ay"}, {"b.txt", "bee"}, {"sub/d.txt", "dee"}}));
  ExpectZeroTimestamps(*bytes);

  // What was packed unpacks to the same tree.
  WriteWhole(temp_.root() / "b1" / "packed.zip", std::string(bytes->begin(), bytes->end()));
  ASSERT_TRUE(UnpackStored("packed.zip", "x").ok());
  auto unpacked = Snapshot(Target());
  auto original = Snapshot(tree);
  // Only files are packed, so "empty/" cannot come back, while "sub/" does because sub/d.txt needs
  // it.
  original.erase("empty/");
  EXPECT_EQ(unpacked, original);
}

TEST_F(ZipTest, PacksASingleFileUnderItsOwnName) {
  WriteWhole(temp_.root() / "b1" / "one.txt", "only");
  // With a file as the starting point there is no path below it to use as a name, so the entry
  // takes the file's last path part.
  auto bytes = Pack("b1/one.txt");
  ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
  EXPECT_EQ(ReadArchive(*bytes),
            (std::vector<std::pair<std::string, std::string>>{{"one.txt", "only"}}));
}

TEST_F(ZipTest, PackingTheWholeRootLeavesTheTemporaryDirectoryOut) {
  WriteWhole(temp_.root() / "b1" / "kept.txt", "kept");
  WriteWhole(temp_.root() / ".tmp" / "upload-in-progress", "someone else's");
  // Only the service's own directory at the top is left out, not a namesake further down.
  WriteWhole(temp_.root() / "b1" / ".tmp" / "user.txt", "user");
  // "/" stands for the storage root, not that of the machine, so the names start with the bucket.
  auto bytes = Pack("/");
  ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
  EXPECT_EQ(ReadArchive(*bytes), (std::vector<std::pair<std::string, std::string>>{
                                     {"b1/.tmp/user.txt", "user"}, {"b1/kept.txt", "kept"}}));
}

TEST_F(ZipTest, PackingAnEmptyTreeGivesAnEmptyArchiveAndAMissingPathFails) {
  fs::create_directories(temp_.root() / "b1" / "empty");
  auto empty = Pack("b1/empty");
  ASSERT_TRUE(empty.ok());
  // ReadArchive also expects the open to succeed, so this must be a valid archive without entries
  // and not zero bytes.
  EXPECT_TRUE(ReadArchive(*empty).empty());

  auto missing = Pack("b1/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "repository fileSystemRepo ZipRecursive Walk failed");
  // The failure comes up through two layers, the visit of the path and the walk around it, and
  // IsNotExist still recognises the reason underneath.
  EXPECT_EQ(missing.error().Cause()->Message(),
            "repository fileSystemRepo ZipRecursive func failed");
  EXPECT_TRUE(missing.error().IsNotExist());
}

TEST_F(ZipTest, ATreeDeeperThanTheOpenFilesLimitIsUnpackedPackedAndRemoved) {
  // The path has more levels than the soft limit of 1024 has descriptors, so code that keeps one
  // open per level fails here.
  const std::string deep = DeepDirectory() + "deep.txt";
  WriteArchive(temp_.root() / "b1" / "archive.zip", {{deep, "at the bottom"}, {"top.txt", "top"}});
  testing::SoftFdLimit usual(1024);

  auto written = UnpackStored("archive.zip", "x");
  ASSERT_TRUE(written.ok()) << written.error().Text();

  // Declared outside the block and filled inside it, so that the tight limit covers only the
  // packing and not the checks, which open files of their own.
  std::optional<tools::Result<std::vector<std::uint8_t>>> packed;
  {
    auto few = testing::SoftFdLimit::Spare(8);
    packed.emplace(Pack("b1/x"));
  }
  ASSERT_TRUE(packed->ok()) << packed->error().Text();
  EXPECT_EQ(ReadArchive(**packed), (std::vector<std::pair<std::string, std::string>>{
                                       {deep, "at the bottom"}, {"top.txt", "top"}}));

  FileMetadata object;
  object.BucketName = "b1";
  object.Name = "x";
  object.IsDirectory = true;
  tools::Status removed = tools::Ok();
  {
    // Removal must manage with even fewer spare descriptors than packing, whatever the depth of
    // the tree.
    auto few = testing::SoftFdLimit::Spare(4);
    removed = repo_.DeleteFile(ctx_, object);
  }
  ASSERT_TRUE(removed.ok()) << removed.error().Text();
  EXPECT_FALSE(fs::exists(Target()));
  // Removal stays within b1/x and leaves its neighbour in the bucket alone.
  EXPECT_TRUE(fs::exists(temp_.root() / "b1" / "archive.zip"));
}

TEST_F(ZipTest, ALevelThatCannotBeReadFailsPackingAndRemovalInsteadOfBeingSkipped) {
  WriteWhole(temp_.root() / "b1" / "tree" / "a.txt", "readable");
  WriteWhole(temp_.root() / "b1" / "tree" / "locked" / "f.txt", "out of reach");
  // Takes away the right to list or enter this level, while its parent and a.txt stay readable.
  fs::permissions(temp_.root() / "b1" / "tree" / "locked", fs::perms::none);
  FileMetadata object;
  object.BucketName = "b1";
  object.Name = "tree";
  object.IsDirectory = true;

  std::optional<tools::Result<std::vector<std::uint8_t>>> packed;
  tools::Status removed = tools::Ok();
  {
    // Root's privileges override mode bits, and the locked level would then be read without an
    // error. Both calls therefore run while this guard lives.
    testing::FileAccessChecked checked;
    // Packing goes first, because a removal that fails halfway may already have deleted a.txt.
    packed.emplace(Pack("b1/tree"));
    removed = repo_.DeleteFile(ctx_, object);
  }
  ASSERT_FALSE(packed->ok()) << "an archive of " << (*packed)->size() << " bytes";
  EXPECT_EQ(packed->error().Message(), "repository fileSystemRepo ZipRecursive Walk failed");
  // The original errno must survive the wrapping; a level left out silently would give a short
  // archive that looks complete.
  EXPECT_EQ(packed->error().Errno(), EACCES) << packed->error().Text();
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().Message(), "repository fileSystemRepo DeleteFile RemoveAll failed");
  EXPECT_EQ(removed.error().Errno(), EACCES) << removed.error().Text();
  // Gives the owner access again, as an unprivileged process could not empty this directory during
  // cleanup.
  fs::permissions(temp_.root() / "b1" / "tree" / "locked", fs::perms::owner_all);
}

}  // namespace
}  // namespace file_storage::repository
