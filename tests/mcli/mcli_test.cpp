// mcli: the checks no store can show (keys that would leave the target folder, alias URLs) as
// tables, and the commands of the real binary against the test store, with awscli as the
// witness of what landed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "mcli/config_store.hpp"
#include "mcli/copy.hpp"
#include "tests/cmd/binary.hpp"
#include "tests/db/test_database.hpp"
#include "tests/s3/aws_cli.hpp"
#include "tests/storage/temp_root.hpp"

namespace file_storage::testing {
namespace {

using ::testing::HasSubstr;

// One row of the table: the key and prefix go in, and local is the result wanted.
struct KeyCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  const char* key;
  // Taken off the front of the key before the rest is checked.
  const char* prefix;
  const char* local;  // the path below the target folder, or "" when the key is refused
};

class LocalPaths : public ::testing::TestWithParam<KeyCase> {};

// Refusing is an error naming the key, not a cleaned-up path: a key quietly changed could land on
// the file of another key.
TEST_P(LocalPaths, KeysThatWouldLeaveTheTargetFolderAreRefused) {
  const KeyCase& c = GetParam();
  auto rel = mcli::LocalRelativePath(c.key, c.prefix);
  if (std::string(c.local).empty()) {
    ASSERT_FALSE(rel.ok()) << *rel;
    // The message must quote the whole key with its prefix, so that the user can find the object.
    EXPECT_THAT(rel.error().Text(), HasSubstr(std::string("key ") + c.key + " is refused"));
  } else {
    ASSERT_TRUE(rel.ok()) << rel.error().Text();
    EXPECT_EQ(*rel, c.local);
  }
}

// What remains after the prefix is judged element by element. An element that is empty, "." or
// ".." refuses the key, and so does a leading slash: "pre//etc/passwd" below "pre/" leaves
// "/etc/passwd". Dots that are only part of a name, as in "..a", are fine. One slash at the end is
// dropped, so "folder/" gives "folder".
INSTANTIATE_TEST_SUITE_P(
    Table, LocalPaths,
    ::testing::Values(KeyCase{"Plain", "a.txt", "", "a.txt"},
                      KeyCase{"Nested", "dir/sub/a.txt", "", "dir/sub/a.txt"},
                      KeyCase{"BelowThePrefix", "pre/dir/a.txt", "pre/", "dir/a.txt"},
                      KeyCase{"DotsInsideNames", "dots..in.name.", "", "dots..in.name."},
                      KeyCase{"DotsAroundNames", "..a/b..", "", "..a/b.."},
                      KeyCase{"FolderMarker", "folder/", "", "folder"},
                      KeyCase{"ParentFirst", "../escape.txt", "", ""},
                      KeyCase{"ParentDeeper", "a/../../escape.txt", "", ""},
                      KeyCase{"ParentLast", "a/..", "", ""},
                      KeyCase{"ParentBelowThePrefix", "pre/../x", "pre/", ""},
                      KeyCase{"Absolute", "/etc/passwd", "", ""},
                      KeyCase{"AbsoluteBelowThePrefix", "pre//etc/passwd", "pre/", ""},
                      KeyCase{"EmptyElement", "a//b", "", ""}, KeyCase{"DotFirst", "./a", "", ""},
                      KeyCase{"DotInside", "a/./b", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A URL must have a scheme of http or https and a host, with nothing after it but an optional
// single slash. A bucket path, a user part, a missing scheme or an empty host is refused.
TEST(AliasUrls, OnlyAHostAndPortOverHttpOrHttps) {
  const struct {
    const char* url;
    const char* endpoint;  // "" when refused
    bool ssl;
  } cases[] = {
      {"http://127.0.0.1:9000/", "127.0.0.1:9000", false},
      {"http://127.0.0.1:9000", "127.0.0.1:9000", false},
      {"https://store.example:443/", "store.example:443", true},
      {"ftp://127.0.0.1/", "", false},
      {"127.0.0.1:9000", "", false},
      {"http://127.0.0.1:9000/bucket", "", false},
      {"http://user@127.0.0.1/", "", false},
      {"http:///", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto options = mcli::ClientOptionsFor({c.url, "key", "secret"});
    if (std::string(c.endpoint).empty()) {
      EXPECT_FALSE(options.ok());
      // A refused URL has no options to look into.
      continue;
    }
    ASSERT_TRUE(options.ok()) << options.error().Text();
    EXPECT_EQ(options->transport.endpoint, c.endpoint);
    // The scheme lives on only in this flag; the endpoint is the host and port without it.
    EXPECT_EQ(options->transport.use_ssl, c.ssl);
  }
}

// Gives each test its own temporary folder, configuration folder and bucket name, and runs the
// built mcli as a separate process. Nothing is kept between two runs of mcli but the files on disk
// and the objects in the store.
class McliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = Env("FS_TEST_S3_ENDPOINT");
    // Without a store the tests are skipped on a developer's machine but fail where services are
    // required, so that they cannot drop out unnoticed. Either way the test body does not run.
    if (endpoint_.empty()) {
      if (ServicesRequired())
        FAIL() << "FS_TEST_S3_ENDPOINT is not set: source the services.env of scripts/services.sh";
      GTEST_SKIP() << "FS_TEST_S3_ENDPOINT is not set; run the tests through ./dev test";
    }
    // Three parts keep the name unique: the counter between tests of one process, the process id
    // between processes, and the random number against buckets left in the store by an earlier
    // process with the same id.
    static std::atomic<int> counter{0};
    bucket_ = "mcli-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
              std::to_string(std::random_device()() % 100000);
  }

  fs::path dir() const { return temp_.root(); }
  // No test creates this folder; mcli must do so itself, which lets its permissions be checked.
  fs::path config_dir() const { return dir() / "config"; }
  // A client independent of mcli, with the same endpoint and keys, so that an error mcli makes
  // both ways cannot hide itself.
  AwsCli Aws() const {
    return {endpoint_, Env("FS_TEST_S3_ACCESS_KEY"), Env("FS_TEST_S3_SECRET_KEY")};
  }

  Outcome Mcli(const std::vector<std::string>& args,
               std::map<std::string, std::string> env = {}) const {
    // emplace does nothing when the key is already there, so a test that passes its own
    // MCLI_CONFIG_DIR, even an empty one, keeps it.
    env.emplace("MCLI_CONFIG_DIR", config_dir().string());
    Binary mcli(dir().string(), Binary::Dir() + "/mcli");
    return mcli.Run(args, env);
  }

  // Stores the alias in config_dir(), where later Mcli calls of the same test find it.
  void SetAlias() const {
    const Outcome set = Mcli({"alias", "set", "myminio", "http://" + endpoint_ + "/",
                              Env("FS_TEST_S3_ACCESS_KEY"), Env("FS_TEST_S3_SECRET_KEY")});
    ASSERT_EQ(set.status, 0) << set.err;
  }

  std::string endpoint_;
  std::string bucket_;
  TempRoot temp_;
};

TEST_F(McliTest, AliasSetKeepsTheAliasInAFileOnlyItsOwnerCanRead) {
  // Nothing listens on this port: defining an alias asks nothing of the store.
  const Outcome set = Mcli({"alias", "set", "far", "http://127.0.0.1:1/", "ACCESS", "SECRET"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_THAT(set.out, HasSubstr("Added alias far"));
  // The secret belongs in the file alone; printed, it could end up in terminal or build logs.
  EXPECT_THAT(set.out, ::testing::Not(HasSubstr("SECRET")));

  const fs::path file = config_dir() / "config.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(config_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto doc = nlohmann::json::parse(ReadWhole(file));
  EXPECT_EQ(doc["aliases"]["far"]["url"], "http://127.0.0.1:1/");
  // The secret is stored as plain text, which is why the modes above matter.
  EXPECT_EQ(doc["aliases"]["far"]["secretKey"], "SECRET");

  // A second alias joins the first; defining one again replaces it.
  ASSERT_EQ(Mcli({"alias", "set", "near", "https://127.0.0.1:2", "A2", "S2"}).status, 0);
  ASSERT_EQ(Mcli({"alias", "set", "far", "http://127.0.0.1:3/", "A3", "S3"}).status, 0);
  const auto both = nlohmann::json::parse(ReadWhole(file));
  EXPECT_EQ(both["aliases"]["far"]["url"], "http://127.0.0.1:3/");
  // Redefining far came after near was added, so this shows that the rewrite kept the other alias.
  EXPECT_EQ(both["aliases"]["near"]["accessKey"], "A2");

  // Where the file goes: --config-dir, else $MCLI_CONFIG_DIR, else ~/.mcli.
  const fs::path flagged = dir() / "flagged";
  // Mcli still sets MCLI_CONFIG_DIR here, so finding the file in the flagged folder proves that
  // the flag wins over the variable.
  ASSERT_EQ(
      Mcli({"--config-dir", flagged.string(), "alias", "set", "x", "http://h:1/", "a", "s"}).status,
      0);
  EXPECT_TRUE(fs::exists(flagged / "config.json"));
  const fs::path home = dir() / "home";
  fs::create_directories(home);
  // An empty variable counts as unset, which sends mcli on to HOME.
  ASSERT_EQ(Mcli({"alias", "set", "x", "http://h:1/", "a", "s"},
                 {{"MCLI_CONFIG_DIR", ""}, {"HOME", home.string()}})
                .status,
            0);
  ASSERT_EQ(::stat((home / ".mcli" / "config.json").c_str(), &st), 0);
  // The default folder gets the same file mode as a chosen one.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each row breaks one thing and leaves the rest valid, so the reason found on standard error can
// only be the one meant.
TEST_F(McliTest, FailuresExitNonZeroWithTheReasonOnStandardError) {
  SetAlias();
  ASSERT_EQ(Aws().Run("s3 mb s3://" + bucket_).status, 0);
  // A real source folder, so that the rows with a wrong alias or a missing option do not fail for
  // want of files.
  WriteWhole(dir() / "up" / "a.txt", "a");
  const std::string up = (dir() / "up").string();
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {"existing bucket",
       {"mb", "myminio/" + bucket_},
       "bucket myminio/" + bucket_ + " already exists"},
      {"missing alias for mb", {"mb", "nosuch/" + bucket_}, "alias nosuch is not defined"},
      {"missing alias for cp",
       {"cp", "--recursive", up, "nosuch/" + bucket_},
       "alias nosuch is not defined"},
      {"no bucket", {"mb", "myminio"}, "names no bucket"},
      {"missing bucket",
       {"cp", "--recursive", "myminio/" + bucket_ + "-none", up + "-down"},
       "bucket " + bucket_ + "-none does not exist"},
      {"missing folder",
       {"cp", "--recursive", up + "-none", "myminio/" + bucket_},
       "No such file or directory"},
      {"not recursive", {"cp", up, "myminio/" + bucket_}, "add --recursive"},
      {"bad alias URL",
       {"alias", "set", "bad", "ftp://127.0.0.1/", "a", "s"},
       "must begin with http:// or https://"},
      {"bad alias name",
       {"alias", "set", "a/b", "http://127.0.0.1/", "a", "s"},
       "may hold only letters"},
      {"unknown command", {"rm", "myminio/" + bucket_}, "mcli: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = Mcli(c.args);
    EXPECT_NE(outcome.status, 0);
    EXPECT_THAT(outcome.err, HasSubstr(c.reason));
    // The prefix must open the output: nothing else may be written to standard error before the
    // reason.
    EXPECT_THAT(outcome.err, ::testing::StartsWith("mcli: "));
  }
  // The download from the missing bucket had this folder as its target; the bucket has to be
  // checked before the folder is made.
  EXPECT_FALSE(fs::exists(dir() / "up-down"));
  // None of the failed uploads may have left an object behind.
  EXPECT_EQ(Aws().Keys(bucket_), std::set<std::string>{});
}

// Help that was asked for is a success: status 0 and the text on standard output, unlike the
// failures above.
TEST_F(McliTest, HelpForEveryCommand) {
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {{{"--help"}, "Subcommands"},
               {{"alias", "set", "--help"}, "SECRET_KEY"},
               {{"mb", "--help"}, "ALIAS/BUCKET"},
               {{"cp", "--help"}, "--recursive"}};
  for (const auto& c : cases) {
    const Outcome outcome = Mcli(c.args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr(c.says));
  }
}

// A file of `size` bytes whose content depends on its name.
std::string Content(const std::string& name, std::size_t size) {
  std::string out(size, '\0');
  // The hash need only be stable within one run, as content is made and compared in the same
  // process.
  const std::size_t seed = std::hash<std::string>()(name);
  // i * 31 alone would repeat every 256 bytes; i / 977 shifts the pattern by one every 977 bytes.
  // Together they repeat after 16 * 977 = 15632 bytes, since 15632 * 31 + 16 = 484608 is a
  // multiple of 256. As 16 MiB is no multiple of 15632, content shifted by one upload part does
  // not match.
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>((seed + i * 31 + i / 977) & 0xff);
  return out;
}

// The files below `folder` and their content (directories left out).
std::map<std::string, std::string> FilesBelow(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (auto& [path, content] : Snapshot(folder)) {
    // Snapshot marks a directory by a slash at the end of its path.
    if (!path.ends_with('/'))
      files[path] = content;
  }
  return files;
}

// Copies a tree up, again into a folder of the bucket, then down, comparing complete maps of path
// to content each time. Whole maps also catch files that should not be there, not just missing
// ones. The steps build on each other: the later ones rely on the objects the first two copies
// left.
TEST_F(McliTest, RoundTripUpAndDownKeepsRelativePathsAndOverwrites) {
  SetAlias();
  const Outcome made = Mcli({"mb", "myminio/" + bucket_});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_THAT(made.out, HasSubstr("Bucket created: myminio/" + bucket_));

  const fs::path up = dir() / "up";
  // Past the client's part size (16 MiB): this one goes up in parts.
  const std::map<std::string, std::string> files = {
      {"a.txt", "alpha"},
      {"empty", ""},
      {"with space & sign+.txt", "odd name"},
      {"dir/sub/deep.bin", Content("deep", 300000)},
      {"big.bin", Content("big", (17 << 20) + 5)},
  };
  for (const auto& [name, content] : files)
    WriteWhole(up / name, content);
  // The link points to a file outside the tree, so following it would upload something the user
  // did not put there.
  fs::create_symlink("/etc/hostname", up / "link");

  const Outcome copied = Mcli({"cp", "--recursive", up.string() + "/", "myminio/" + bucket_});
  ASSERT_EQ(copied.status, 0) << copied.err;
  // The sizes add up in the order of the map above: alpha 5, empty 0, odd name 8, deep 300000 and
  // big 17 MiB + 5, together 18125810 bytes. The skipped link is not counted.
  EXPECT_THAT(copied.out,
              HasSubstr("5 objects, " + std::to_string(5 + 8 + 300000 + (17 << 20) + 5) +
                        " bytes copied in "));
  EXPECT_THAT(copied.out, HasSubstr(" -> " + bucket_ + "/dir/sub/deep.bin (300000 bytes)"));
  EXPECT_THAT(copied.err, HasSubstr("skipped " + (up / "link").string() + ": a symbolic link"));
  EXPECT_EQ(Aws().Download(bucket_), files);
  // No upload in parts may stay open, as the store would keep its parts without showing an object.
  EXPECT_EQ(Aws().MultipartUploads(bucket_), 0);

  // Into a folder of the bucket, replacing what is there.
  WriteWhole(up / "a.txt", "alpha, second version");
  // Here the source has no slash at its end, while the first copy had one. In both cases the
  // content of the folder is copied and "up" is not part of the keys.
  const Outcome again = Mcli({"cp", "-r", up.string(), "myminio/" + bucket_ + "/pre/fix/"});
  ASSERT_EQ(again.status, 0) << again.err;
  const auto landed = Aws().Download(bucket_);
  EXPECT_EQ(landed.at("pre/fix/a.txt"), "alpha, second version");
  EXPECT_EQ(landed.at("pre/fix/dir/sub/deep.bin"), files.at("dir/sub/deep.bin"));

  // Down: the whole bucket into a new folder; existing files are replaced, others stay.
  const fs::path down = dir() / "down" / "nested";
  // Same name as an object in the bucket, so the download must replace it.
  WriteWhole(down / "a.txt", "stale");
  WriteWhole(down / "mine.txt", "not in the bucket");
  const Outcome back = Mcli({"cp", "--recursive", "myminio/" + bucket_ + "/", down.string() + "/"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_THAT(back.out, HasSubstr(" -> " + (down / "big.bin").string() + " (" +
                                  std::to_string((17 << 20) + 5) + " bytes)"));
  // Eleven files in all: the five of the first copy, the five below pre/fix and mine.txt. The
  // a.txt at the top is still "alpha", because the second version was uploaded only below pre/fix.
  std::map<std::string, std::string> expected = files;
  for (const auto& [name, content] : files)
    expected["pre/fix/" + name] = content;
  expected["pre/fix/a.txt"] = "alpha, second version";
  expected["mine.txt"] = "not in the bucket";
  EXPECT_EQ(FilesBelow(down), expected);

  // A folder of the bucket alone.
  const fs::path part = dir() / "part";
  ASSERT_EQ(
      Mcli({"cp", "--recursive", "myminio/" + bucket_ + "/pre/fix/dir", part.string()}).status, 0);
  // Paths are relative to the folder named in the source, so "pre/fix/dir/" is gone from the
  // result and nothing from beside that folder comes along.
  EXPECT_EQ(FilesBelow(part),
            (std::map<std::string, std::string>{{"sub/deep.bin", files.at("dir/sub/deep.bin")}}));
}

TEST_F(McliTest, DownloadsNeverFollowASymbolicLinkOutOfTheTarget) {
  SetAlias();
  ASSERT_EQ(Aws().Run("s3 mb s3://" + bucket_).status, 0);
  // Here "link" is an ordinary folder, so the object gets the harmless key link/planted.txt.
  WriteWhole(dir() / "up" / "link" / "planted.txt", "planted");
  ASSERT_EQ(Mcli({"cp", "--recursive", (dir() / "up").string(), "myminio/" + bucket_}).status, 0);

  // The target's "link" leads out of it: the copy must fail rather than write through it.
  const fs::path down = dir() / "down";
  fs::create_directories(down);
  // The key passes the checks tabled above, as it has no ".." and no leading slash. Only the state
  // of the target folder leads outside, so it has to be noticed while writing.
  fs::create_directory_symlink(temp_.outside(), down / "link");
  const Outcome outcome = Mcli({"cp", "--recursive", "myminio/" + bucket_, down.string()});
  EXPECT_NE(outcome.status, 0);
  EXPECT_THAT(outcome.err, HasSubstr("mcli: "));
  // A failing status is not enough: the file could have been written before the error was
  // reported.
  EXPECT_FALSE(fs::exists(temp_.outside() / "planted.txt"));
}

}  // namespace
}  // namespace file_storage::testing
