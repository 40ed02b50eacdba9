// The download and static routes on a real router, driven in-process.
#include "src/api/http/downloads/download_handler.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "src/repository/fs_repo.hpp"
#include "tests/downloads/recording_writer.hpp"
#include "tests/storage/temp_root.hpp"

namespace file_storage::api::http {
namespace {

namespace fs = std::filesystem;
using file_storage::testing::WriteWhole;

constexpr std::string_view kNoCache = "no-cache, private, max-age=0";
// The explicit length keeps the signature at exactly 8 bytes; with 100 filler bytes the file is
// 108 bytes long, which the HEAD request below must report.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(100, 'p');

// One router carries two Downloads objects: storage_ looks in a single store, while assets_ tries
// the theme store and then the asset store. The theme store's root, data/themes/global, lies
// inside the storage root.
class DownloadRoutesTest : public ::testing::Test {
 protected:
  DownloadRoutesTest()
      : repo_(root().string()),
        theme_repo_((root() / "themes/global").string()),
        assets_repo_(assets().string()),
        storage_(usecases::Downloads::Stores{repo_}, repo_, "the-key"),
        assets_(usecases::Downloads::Stores{theme_repo_, assets_repo_}, repo_, "the-key") {
    auto group = router_.Group("/api");
    RouteStorageHandler("/storage", group, storage_);
    RouteStaticNoCacheHandler("/static", group, assets_);
    WriteWhole(root() / "bucket1" / "a.png", kPng);
  }

  fs::path root() const { return temp_.root() / "data"; }
  fs::path assets() const { return temp_.root() / "assets"; }

  downloads_test::RecordingWriter Do(
      std::string method, std::string target,
      std::vector<std::pair<std::string, std::string>> headers = {}) {
    tools::http::Headers h;
    for (auto& [k, v] : headers)
      h.Add(k, v);
    auto request = tools::http::Request::Make(std::move(method), std::move(target), std::move(h));
    EXPECT_TRUE(request.ok());
    downloads_test::RecordingWriter w;
    router_.ServeHTTP(*request, w);
    return w;
  }

  // Members are built in this order: temp_ must exist before root() and assets() are called for
  // the repositories, and the repositories before the two Downloads that receive them.
  file_storage::testing::TempRoot temp_;
  repository::FileSystemRepo repo_;
  repository::FileSystemRepo theme_repo_;
  repository::FileSystemRepo assets_repo_;
  usecases::Downloads storage_;
  usecases::Downloads assets_;
  tools::http::Router router_;
};

TEST_F(DownloadRoutesTest, ServesAStoredFileWithTypeDateAndRanges) {
  auto w = Do("GET", "/api/storage/bucket1/a.png");
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_EQ(w.body(), kPng);
  EXPECT_EQ(w.headers().Get("Content-Type"), "image/png");
  EXPECT_EQ(w.headers().Get("Accept-Ranges"), "bytes");
  EXPECT_FALSE(w.headers().Get("Last-Modified").empty());
  // The body must go through the writer's send-file path at least once; matching bytes alone would
  // not show that.
  EXPECT_GE(w.send_file_calls(), 1);

  auto part = Do("GET", "/api/storage/bucket1/a.png", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.StatusCode(), 206);
  EXPECT_EQ(part.body(), kPng.substr(0, 10));

  auto head = Do("HEAD", "/api/storage/bucket1/a.png");
  EXPECT_EQ(head.StatusCode(), 200);
  EXPECT_EQ(head.headers().Get("Content-Length"), std::to_string(kPng.size()));
  EXPECT_TRUE(head.body().empty());
}

TEST_F(DownloadRoutesTest, FailuresAreBareStatuses) {
  // The directory must exist, so that its 404 below comes from asking for a directory without zip,
  // not from a missing path.
  fs::create_directories(root() / "bucket1" / "dir");
  struct Case {
    std::string target;
    int status;
  };
  // The route decodes the name a second time: a%25zz.txt has become a%zz.txt by then, and %zz is
  // no valid escape, hence 500. A zip value that does not read as a boolean is also a 500,
  // although a.png exists.
  for (const Case& c :
       {Case{"/api/storage/bucket1/missing.png", 404}, Case{"/api/storage/bucket1/a%25zz.txt", 500},
        Case{"/api/storage/bucket1/a.png?zip=maybe", 500}, Case{"/api/storage/bucket1/dir", 404}}) {
    SCOPED_TRACE(c.target);
    auto w = Do("GET", c.target);
    EXPECT_EQ(w.StatusCode(), c.status);
    EXPECT_TRUE(w.body().empty());
    EXPECT_FALSE(w.headers().Has("Content-Type"));
  }
}

TEST_F(DownloadRoutesTest, NamesAreDecodedOnceMoreAndStayBelowTheRoot) {
  WriteWhole(root() / "bucket1" / "a b.txt", "spaced");
  WriteWhole(root() / "etc" / "passwd", "inside the root");
  // %2B becomes + in the first decoding and the second turns + into a space, so this request
  // reaches "a b.txt".
  auto spaced = Do("GET", "/api/storage/bucket1/a%2Bb.txt");
  EXPECT_EQ(spaced.StatusCode(), 200);
  EXPECT_EQ(spaced.body(), "spaced");
  EXPECT_EQ(spaced.headers().Get("Content-Type"), "text/plain; charset=utf-8");

  // Four .. steps are more than the path is deep; the surplus is dropped at the store's root,
  // which leaves data/etc/passwd. The body written above tells that file from the system's own.
  auto climbing = Do("GET", "/api/storage/bucket1/../../../../etc/passwd");
  EXPECT_EQ(climbing.StatusCode(), 200);
  EXPECT_EQ(climbing.body(), "inside the root");
}

TEST_F(DownloadRoutesTest, TheServiceTemporaryDirectoryIsNeverServed) {
  // The file exists, so the 404s come from the rule about .tmp. It is reached directly, through a
  // .. step, as %252E, which two decodings turn into %2E and then a dot, and as a directory to be
  // zipped.
  WriteWhole(root() / ".tmp" / "upload-in-progress", "partial bytes");
  for (const std::string target :
       {"/api/storage/.tmp/upload-in-progress", "/api/storage/bucket1/../.tmp/upload-in-progress",
        "/api/storage/%252Etmp/upload-in-progress", "/api/storage/.tmp?zip=true"}) {
    SCOPED_TRACE(target);
    auto w = Do("GET", target);
    EXPECT_EQ(w.StatusCode(), 404);
    EXPECT_TRUE(w.body().empty());
  }
}

TEST_F(DownloadRoutesTest, UnknownExtensionsGetAnEmptyType) {
  WriteWhole(root() / "bucket1" / "data.nosuchext", "<html>looks like html</html>");
  auto w = Do("GET", "/api/storage/bucket1/data.nosuchext");
  EXPECT_EQ(w.StatusCode(), 200);
  // Has tells a header present with an empty value from an absent one; the value stays empty
  // although the body looks like HTML.
  EXPECT_TRUE(w.headers().Has("Content-Type"));
  EXPECT_EQ(w.headers().Get("Content-Type"), "");
}

TEST_F(DownloadRoutesTest, ADirectoryIsPackedOnRequestUnderItsNameWithoutExtension) {
  WriteWhole(root() / "bucket1" / "reports.2024" / "a.txt", "ay");
  WriteWhole(root() / "bucket1" / "reports.2024" / "sub" / "b.txt", "bee");
  auto w = Do("GET", "/api/storage/bucket1/reports.2024?zip=true");
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/zip");
  EXPECT_EQ(w.body().substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_EQ(w.headers().Get("Content-Length"), std::to_string(w.body().size()));
  // A standard tool reads the archive.
  const fs::path saved = temp_.root() / "reports.zip";
  WriteWhole(saved, w.body());
  std::string listing;
  // Standard error is merged into the listing so that a complaint from unzip shows in the failure
  // message; pclose also runs when an assertion leaves the test early.
  std::unique_ptr<FILE, int (*)(FILE*)> unzip(
      ::popen(("unzip -l " + saved.string() + " 2>&1").c_str(), "r"), &::pclose);
  ASSERT_NE(unzip, nullptr);
  char buf[512];
  while (std::fgets(buf, sizeof buf, unzip.get()) != nullptr)
    listing += buf;
  // The leading space and the newline pin the whole entry name: entries are relative to the packed
  // directory, and a reports.2024/ prefix would not match.
  EXPECT_NE(listing.find(" a.txt\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" sub/b.txt\n"), std::string::npos) << listing;

  auto part = Do("GET", "/api/storage/bucket1/reports.2024?zip=1", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(part.StatusCode(), 206);
  EXPECT_EQ(part.body(), std::string("PK\x03\x04", 4));
}

TEST_F(DownloadRoutesTest, StaticAssetsComeFromTheThemeFirstAndAreNeverCached) {
  WriteWhole(root() / "themes" / "global" / "index.html", "<p>theme</p>");
  WriteWhole(assets() / "index.html", "<p>assets</p>");
  WriteWhole(assets() / "app.css", "body{}");
  const std::string future = "Fri, 01 Jan 2100 00:00:00 GMT";

  // A date in the future would normally bring a 304, yet this route must send the full file. Both
  // stores hold index.html, and the theme's copy wins because its store comes first.
  auto theme = Do("GET", "/api/static/index.html", {{"If-Modified-Since", future}});
  EXPECT_EQ(theme.StatusCode(), 200);
  EXPECT_EQ(theme.body(), "<p>theme</p>");
  EXPECT_EQ(theme.headers().Get("Cache-Control"), kNoCache);
  EXPECT_EQ(theme.headers().Get("Content-Type"), "text/html; charset=utf-8");

  auto asset = Do("GET", "/api/static/app.css");
  EXPECT_EQ(asset.body(), "body{}");
  EXPECT_EQ(asset.headers().Get("Cache-Control"), kNoCache);

  auto missing = Do("GET", "/api/static/none.js");
  EXPECT_EQ(missing.StatusCode(), 404);
  EXPECT_EQ(missing.headers().Get("Cache-Control"), kNoCache);
  EXPECT_TRUE(missing.body().empty());
}

TEST_F(DownloadRoutesTest, TheMapBundleGetsTheKeyAndItsNewLength) {
  // API_KEY is replaced because a config.json of type yandex_map sits beside the bundle; the value
  // put in is the key handed to assets_ in the fixture.
  WriteWhole(assets() / "map" / "bundle.js", R"(var e="API_KEY";)");
  WriteWhole(assets() / "map" / "config.json", R"({"type":"yandex_map"})");
  auto w = Do("GET", "/api/static/map/bundle.js");
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_EQ(w.body(), R"(var e="the-key";)");
  EXPECT_EQ(w.headers().Get("Content-Length"), std::to_string(w.body().size()));
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/javascript; charset=utf-8");
}

TEST(DownloadRoutes, ARoutePathWithParametersStopsTheProgram) {
  tools::http::Router router;
  const repository::FileSystemRepo repo("/nonexistent");
  const usecases::Downloads downloads({repo}, repo, "");
  // The stop comes while the route is registered, before any request. EXPECT_DEATH runs the call
  // in a child process, and the empty pattern accepts any output.
  EXPECT_DEATH(RouteStorageHandler("/storage/:id", router, downloads), "");
}

}  // namespace
}  // namespace file_storage::api::http
