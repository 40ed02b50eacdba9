/*
 * Checks what happens to an object between its lookup and its sending: a directory is packed into
 * an archive, a map bundle gets a key written into its text, and other files pass through
 * untouched. The tests call Find first and hand its result to ModifyFile, which fills Archive,
 * Text or neither. A table drives the bundle cases with different config.json contents, while
 * separate tests use two stores to see where the files are read from and where the archive is
 * made.
 */
#include "src/usecases/download.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>

#include "src/repository/fs_repo.hpp"
#include "tests/storage/temp_root.hpp"

namespace file_storage::usecases {
namespace {

namespace fs = std::filesystem;
using testing::WriteWhole;

// Has the 8-4-4-4-12 shape of the key that the OldKey case below replaces.
constexpr std::string_view kKey = "11111111-2222-3333-4444-555555555555";

class FileModifyTest : public ::testing::Test {
 protected:
  FileModifyTest()
      : repo_(temp_.root().string()),
        one_((temp_.root() / "one").string()),
        two_((temp_.root() / "two").string()),
        downloads_({repo_}, repo_, std::string(kKey)) {}

  tools::Result<ModifiedFile> Modify(std::string path, bool zip) {
    // A directory to be packed is looked up for its facts only; a file is opened, since its text
    // may have to be read.
    auto found = downloads_.Find(ctx_, path, !zip);
    EXPECT_TRUE(found.ok()) << path;
    // The object is kept in the fixture so that the pointer handed to ModifyFile stays valid after
    // this helper returns.
    object_ = std::move(*found);
    return downloads_.ModifyFile(ctx_,
                                 {.Zip = zip, .FilePath = std::move(path), .Object = &*object_});
  }

  static std::string ContentOf(const repository::ScratchFile& archive) {
    auto size = archive.Size();
    EXPECT_TRUE(size.ok());
    std::string data(static_cast<std::size_t>(*size), '\0');
    // The archive has no name to open it by, so it is read through its descriptor; pread takes an
    // explicit offset and leaves the file position alone.
    EXPECT_EQ(::pread(archive.fd(), data.data(), data.size(), 0),
              static_cast<ssize_t>(data.size()));
    return data;
  }

  testing::TempRoot temp_;
  repository::FileSystemRepo repo_;
  // Two more stores for the cases that look in several.
  repository::FileSystemRepo one_;
  repository::FileSystemRepo two_;
  Downloads downloads_;
  tools::Context ctx_;
  std::optional<DownloadObject> object_;
};

TEST_F(FileModifyTest, ZipIsBuiltInAnUnnamedTemporaryFile) {
  WriteWhole(temp_.root() / "b1" / "dir" / "a.txt", "ay");
  WriteWhole(temp_.root() / "b1" / "dir" / "sub" / "b.txt", "bee");
  auto m = Modify("/b1/dir", true);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  ASSERT_TRUE(m->Archive.has_value());
  EXPECT_FALSE(m->Text.has_value());
  std::string archive = ContentOf(*m->Archive);

  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, so archive must outlive z. ZIP_CHECKCONS adds
  // stricter consistency checks when the archive is opened.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t* z = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(z, nullptr) << zip_error_strerror(&error);
  // Two files give two entries: the directory sub gets none of its own and appears only in the
  // name sub/b.txt.
  EXPECT_EQ(zip_get_num_entries(z, 0), 2);
  EXPECT_STREQ(zip_get_name(z, 0, 0), "a.txt");
  EXPECT_STREQ(zip_get_name(z, 1, 0), "sub/b.txt");
  // Closes the archive without writing anything back. m still holds the scratch file when the
  // directory is checked below.
  zip_discard(z);
  // Nothing with a name is left behind, not even while the archive is being served.
  EXPECT_TRUE(fs::is_empty(temp_.root() / ".tmp"));
}

TEST_F(FileModifyTest, ADirectoryOfTheSecondStoreIsPackedFromThere) {
  WriteWhole(temp_.root() / "one" / "other.txt", "not this one");
  WriteWhole(temp_.root() / "two" / "dir" / "a.txt", "ay");
  fs::create_directories(temp_.root() / "data");
  const repository::FileSystemRepo scratch((temp_.root() / "data").string());
  Downloads two({one_, two_}, scratch, "");
  auto found = two.Find(ctx_, "/dir", false);
  ASSERT_TRUE(found.ok()) << found.error().Text();
  auto m = two.ModifyFile(ctx_, {.Zip = true, .FilePath = "/dir", .Object = &*found});
  ASSERT_TRUE(m.ok()) << m.error().Text();
  const std::string archive = ContentOf(*m->Archive);
  // Zip headers store entry names uncompressed, so a plain search of the bytes finds them. The
  // first store has no /dir, and its other.txt must not slip in.
  EXPECT_NE(archive.find("a.txt"), std::string::npos);
  EXPECT_EQ(archive.find("other.txt"), std::string::npos);
  // The archive was made in the scratch store's temporary directory, not in an asset directory.
  EXPECT_TRUE(fs::is_directory(temp_.root() / "data" / ".tmp"));
  EXPECT_FALSE(fs::exists(temp_.root() / "two" / ".tmp"));
}

TEST_F(FileModifyTest, AFailedZipIsAnError) {
  WriteWhole(temp_.root() / "b1" / "dir" / "a.txt", "ay");
  auto found = downloads_.Find(ctx_, "/b1/dir", false);
  ASSERT_TRUE(found.ok());
  // Removing the directory between the lookup and the packing makes the packing step fail after a
  // successful Find.
  fs::remove_all(temp_.root() / "b1" / "dir");
  auto m = downloads_.ModifyFile(ctx_, {.Zip = true, .FilePath = "/b1/dir", .Object = &*found});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "use_cases useCase ModifyFile ZipRecursive failed");
}

// One row of the table; name becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores.
struct BundleCase {
  std::string name;
  std::optional<std::string> config;  // config.json beside the bundle, when set
  std::string bundle;
  std::optional<std::string> served;  // nothing: the file is served unchanged
};

class BundleTest : public FileModifyTest, public ::testing::WithParamInterface<BundleCase> {};

TEST_P(BundleTest, RewritesOnlyAMapBundle) {
  const BundleCase& c = GetParam();
  WriteWhole(temp_.root() / "front" / "bundle.js", c.bundle);
  if (c.config)
    WriteWhole(temp_.root() / "front" / "config.json", *c.config);
  auto m = Modify("/front/bundle.js", false);
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->Archive.has_value());
  // An absent Text means that no rewriting was attempted. It differs from a Text equal to the
  // input, which the NoMatchServedAsRead case expects.
  if (!c.served) {
    EXPECT_FALSE(m->Text.has_value());
    return;
  }
  ASSERT_TRUE(m->Text.has_value());
  EXPECT_EQ(*m->Text, *c.served);
}

const std::string kMapConfig = R"({"type":"yandex_map","other":1})";

// The value is looked for as e="...", holding API_KEY or a key of the 8-4-4-4-12 shape, so
// k="API_KEY" comes back as read. Without a readable config.json whose type is the text
// yandex_map, Text stays absent even if the bundle would match.
INSTANTIATE_TEST_SUITE_P(
    Table, BundleTest,
    ::testing::Values(
        BundleCase{"Placeholder", kMapConfig, R"(var e="API_KEY";x())",
                   std::string(R"(var e=")") + std::string(kKey) + R"(";x())"},
        BundleCase{"OldKey", kMapConfig, R"(a;e="AAAAAAAA-bbbb-CCCC-dddd-012345678901";)",
                   std::string(R"(a;e=")") + std::string(kKey) + R"(";)"},
        // The first occurrence of the captured value is replaced, wherever it stands.
        BundleCase{"FirstOccurrence", kMapConfig, R"(API_KEY;e="API_KEY")",
                   std::string(kKey) + R"(;e="API_KEY")"},
        BundleCase{"NoMatchServedAsRead", kMapConfig, R"(k="API_KEY")", R"(k="API_KEY")"},
        BundleCase{"OtherType", R"({"type":"google_map"})", R"(e="API_KEY")", std::nullopt},
        BundleCase{"TypeNotText", R"({"type":1})", R"(e="API_KEY")", std::nullopt},
        BundleCase{"BrokenConfig", R"({"type":"yandex_map")", R"(e="API_KEY")", std::nullopt},
        BundleCase{"NoConfig", std::nullopt, R"(e="API_KEY")", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The bundle is in the first store and config.json in the second, so the config is searched for in
// the whole list, not just in the store that held the bundle.
TEST_F(FileModifyTest, TheConfigMayComeFromAnotherStore) {
  WriteWhole(temp_.root() / "one" / "m" / "bundle.js", R"(e="API_KEY")");
  WriteWhole(temp_.root() / "two" / "m" / "config.json", kMapConfig);
  Downloads two({one_, two_}, repo_, std::string(kKey));
  auto found = two.Find(ctx_, "/m/bundle.js", true);
  ASSERT_TRUE(found.ok());
  auto m = two.ModifyFile(ctx_, {.Zip = false, .FilePath = "/m/bundle.js", .Object = &*found});
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m->Text.has_value());
  EXPECT_EQ(*m->Text, std::string(R"(e=")") + std::string(kKey) + R"(")");
}

// The folder and the content would qualify; only the file name differs from bundle.js.
TEST_F(FileModifyTest, OtherFilesAreServedUnchanged) {
  WriteWhole(temp_.root() / "front" / "main.js", R"(e="API_KEY")");
  WriteWhole(temp_.root() / "front" / "config.json", kMapConfig);
  auto m = Modify("/front/main.js", false);
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->Archive.has_value());
  EXPECT_FALSE(m->Text.has_value());
}

}  // namespace
}  // namespace file_storage::usecases
