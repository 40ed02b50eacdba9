#include "src/usecases/file_modify.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>

#include "src/repository/fs_repo.hpp"
#include "tests/storage/temp_root.hpp"

namespace file_storage::usecases {
namespace {

namespace fs = std::filesystem;
using testing::WriteWhole;

constexpr std::string_view kKey = "11111111-2222-3333-4444-555555555555";

class FileModifyTest : public ::testing::Test {
 protected:
  FileModifyTest()
      : repo_(std::make_shared<repository::FileSystemRepo>(temp_.root().string())),
        modifier_(repo_, temp_.root().string(), std::string(kKey)),
        fs_(std::vector<std::string>{temp_.root().string()}) {}

  ModifiedFile Modify(std::string path, bool zip) {
    auto opened = fs_.Open(path);
    EXPECT_TRUE(opened.ok()) << path;
    wrapper_ = std::move(*opened);
    RequestModifyFile req;
    req.Zip = zip;
    req.FilePath = std::move(path);
    req.Fs = &fs_;
    req.FileWrapper = &wrapper_;
    return modifier_.ModifyFile(req);
  }

  static std::string ContentOf(const ModifiedFile& m) {
    std::string data(m.Content->Size(), '\0');
    auto n = m.Content->ReadAt(data.data(), data.size(), 0);
    EXPECT_TRUE(n.ok());
    return data;
  }

  testing::TempRoot temp_;
  std::shared_ptr<repository::FileSystemRepo> repo_;
  FileModifier modifier_;
  services::MultiDirFS fs_;
  services::HttpFileWrapper wrapper_;
};

TEST_F(FileModifyTest, ZipIsBuiltInAnUnnamedTemporaryFile) {
  WriteWhole(temp_.root() / "b1" / "dir" / "a.txt", "ay");
  WriteWhole(temp_.root() / "b1" / "dir" / "sub" / "b.txt", "bee");
  ModifiedFile m = Modify("/b1/dir", true);
  ASSERT_FALSE(m.Error) << m.Error->Text();
  ASSERT_NE(m.Content, nullptr);
  std::string archive = ContentOf(m);

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t* z = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(z, nullptr) << zip_error_strerror(&error);
  EXPECT_EQ(zip_get_num_entries(z, 0), 2);
  EXPECT_STREQ(zip_get_name(z, 0, 0), "a.txt");
  EXPECT_STREQ(zip_get_name(z, 1, 0), "sub/b.txt");
  zip_discard(z);
  // Nothing with a name is left behind, not even while the archive is being served.
  EXPECT_TRUE(fs::is_empty(temp_.root() / ".tmp"));
}

TEST_F(FileModifyTest, AFailedZipIsAnInternalError) {
  WriteWhole(temp_.root() / "b1" / "dir" / "a.txt", "ay");
  auto opened = fs_.Open("/b1/dir");
  ASSERT_TRUE(opened.ok());
  wrapper_ = std::move(*opened);
  fs::remove_all(temp_.root() / "b1" / "dir");
  RequestModifyFile req{
      .Zip = true, .FilePath = "/b1/dir", .BucketName = "", .Fs = &fs_, .FileWrapper = &wrapper_};
  ModifiedFile m = modifier_.ModifyFile(req);
  ASSERT_TRUE(m.Error.has_value());
  EXPECT_EQ(m.Status, 500);
  EXPECT_EQ(m.Error->Message(), "use_cases useCase ModifyFile ZipRecursive failed");
}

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
  ModifiedFile m = Modify("/front/bundle.js", false);
  ASSERT_FALSE(m.Error);
  if (!c.served) {
    EXPECT_EQ(m.Content, nullptr);
    return;
  }
  ASSERT_NE(m.Content, nullptr);
  EXPECT_EQ(ContentOf(m), *c.served);
}

const std::string kMapConfig = R"({"type":"yandex_map","other":1})";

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

TEST_F(FileModifyTest, TheConfigMayComeFromAnotherRoot) {
  WriteWhole(temp_.root() / "one" / "m" / "bundle.js", R"(e="API_KEY")");
  WriteWhole(temp_.root() / "two" / "m" / "config.json", kMapConfig);
  services::MultiDirFS two_roots(
      {(temp_.root() / "one").string(), (temp_.root() / "two").string()});
  auto opened = two_roots.Open("/m/bundle.js");
  ASSERT_TRUE(opened.ok());
  RequestModifyFile req{.Zip = false,
                        .FilePath = "/m/bundle.js",
                        .BucketName = "",
                        .Fs = &two_roots,
                        .FileWrapper = &*opened};
  ModifiedFile m = modifier_.ModifyFile(req);
  ASSERT_NE(m.Content, nullptr);
  EXPECT_EQ(ContentOf(m), std::string(R"(e=")") + std::string(kKey) + R"(")");
}

TEST_F(FileModifyTest, OtherFilesAreServedUnchanged) {
  WriteWhole(temp_.root() / "front" / "main.js", R"(e="API_KEY")");
  WriteWhole(temp_.root() / "front" / "config.json", kMapConfig);
  ModifiedFile m = Modify("/front/main.js", false);
  EXPECT_FALSE(m.Error);
  EXPECT_EQ(m.Content, nullptr);
}

}  // namespace
}  // namespace file_storage::usecases
