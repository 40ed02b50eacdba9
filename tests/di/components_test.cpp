/*
 * Tests how Components assembles the program from its settings: what each Build call creates and
 * shares, which routes the HTTP server registers, and how the process ends when a part cannot be
 * built. The fixture gives each test fresh settings and a directory of its own, and a test
 * completes settings_ before it constructs Components from them. Where a database is used,
 * FS_REQUIRE_POSTGRES comes before TestDatabase, whose constructor connects at once.
 */
#include "src/di/components.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "src/docs/docs.hpp"
#include "tests/db/test_database.hpp"

namespace file_storage::di {
namespace {

namespace fs = std::filesystem;
using testing::TestDatabase;

class ComponentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A component that cannot be built ends the process: those cases run in a child of their own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the test binary again for a death test and repeats the test up
    // to the checked statement. The pid in the name gives that child a directory apart from its
    // parent's.
    dir_ = fs::temp_directory_path() /
           ("components_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Only dir_ is created, not the "data" directory below it, so a test can tell whether a step
    // has created the storage root.
    fs::create_directories(dir_);
    settings_.storage.root_path = (dir_ / "data").string();
    settings_.http.port = "0";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  config::Settings settings_;
};

TEST_F(ComponentsTest, EachStepBuildsOnlyWhatItNeeds) {
  FS_REQUIRE_POSTGRES();
  TestDatabase db;
  settings_.database.dsn = db.dsn();
  Components components(settings_);

  // The schema steps need the database alone: the storage root is not touched yet.
  auto manager = components.BuildMigrations()("1.20.2");
  ASSERT_TRUE(manager.ok()) << manager.error().Text();
  ASSERT_TRUE((*manager)->Migrate(tools::Context::Background()).ok());
  EXPECT_FALSE(fs::exists(settings_.storage.root_path));
  // One constructor serves every call.
  EXPECT_EQ(&components.BuildMigrations(), &components.BuildMigrations());

  // The storage migration comes first and needs the files: mode and flag agree here, so its
  // pass does nothing.
  jobs::MigrateToS3& migration = components.BuildStorageMigration();
  // Nothing in the test made this directory, so its presence shows that building the storage
  // migration did.
  EXPECT_TRUE(fs::is_directory(settings_.storage.root_path));
  EXPECT_TRUE(migration.DoOnce(tools::Context::Background()).ok());
  EXPECT_EQ(&components.BuildStorageMigration(), &migration);

  const SyncStep sync = components.BuildSync();
  EXPECT_TRUE(sync.job.DoOnce(tools::Context::Background()).ok());

  // Later steps share what earlier ones built and build the rest once.
  EXPECT_EQ(&components.BuildCleanup(), &components.BuildCleanup());
  // BuildSync returns a SyncStep by value, so two results can have the same address for files only
  // if both refer to one shared object.
  EXPECT_EQ(&components.BuildSync().files, &sync.files);
  tools::http::Server& server = components.BuildHttpServer();
  EXPECT_EQ(&components.BuildHttpServer(), &server);
  // Built, not listening: the HTTP step starts serving on its own task.
  EXPECT_EQ(server.LocalAddr(), "");
}

// The complete API description (api.json) names every registered route, debug routes
// included, and nothing else; route parameters become {name}.
TEST_F(ComponentsTest, TheCompleteApiDescriptionCoversExactlyTheRegisteredRoutes) {
  FS_REQUIRE_POSTGRES();
  TestDatabase db;
  settings_.database.dsn = db.dsn();
  // Both switches must be on before the server is built, or the debug routes would be absent from
  // the registered set and the comparison with the full description would fail.
  settings_.pprof.enabled = true;
  settings_.storage.debug = true;
  Components components(settings_);
  components.BuildHttpServer();

  std::set<std::string> registered;
  // Matches a name introduced by a colon or a star and captures it without that sign: both
  // ":filepath" and "*filepath" become "{filepath}".
  const std::regex parameter(R"([:*]([A-Za-z_]+))");
  for (const auto& route : components.router().Routes()) {
    std::string method = route.method;
    // The description keys its operations by lower-case method, so a registered "GET" has to
    // become "get" before the sets can match.
    std::transform(method.begin(), method.end(), method.begin(), ::tolower);
    registered.insert(method + " " + std::regex_replace(route.pattern, parameter, "{$1}"));
  }
  std::set<std::string> described;
  const auto doc = nlohmann::json::parse(docs::SwaggerFile("api.json"));
  for (const auto& [path, operations] : doc["paths"].items()) {
    for (const auto& [method, operation] : operations.items())
      described.insert(method + " " + path);
  }
  EXPECT_EQ(described, registered);
  // Equality alone would also hold if a route were missing from both sets, so a few routes are
  // checked by name.
  EXPECT_TRUE(registered.contains("get /api/module/v1/storage/{filepath}"));
  EXPECT_TRUE(registered.contains("post /debug/pprof/symbol"));
  EXPECT_TRUE(registered.contains("put /api/v1/storage"));
}

// The fixture is new for each test, so storage.debug still has its default here, whatever other
// tests set.
TEST_F(ComponentsTest, TheUserUploadRouteExistsOnlyWithStorageDebug) {
  FS_REQUIRE_POSTGRES();
  TestDatabase db;
  settings_.database.dsn = db.dsn();
  Components components(settings_);
  components.BuildHttpServer();
  for (const auto& route : components.router().Routes())
    EXPECT_FALSE(route.method == "PUT" && route.pattern == "/api/v1/storage");
}

TEST_F(ComponentsTest, AStorageRootPathThatIsNotSetStopsTheStepThatNeedsTheFiles) {
  FS_REQUIRE_POSTGRES();
  TestDatabase db;
  settings_.database.dsn = db.dsn();
  settings_.storage.root_path = "";
  Components components(settings_);
  // Succeeds with an empty root path, which shows that the path is demanded only by the steps that
  // use the files.
  ASSERT_TRUE(components.BuildMigrations()("1.20.2").ok());
  // The exit happens in a child process, so components in this process is unchanged for the next
  // check. The anchors make the message the child's entire error output.
  EXPECT_EXIT(components.BuildStorageMigration(), ::testing::ExitedWithCode(1),
              "^storage root path is not set, please specify path in app config\n$");
  EXPECT_EXIT(components.BuildSync(), ::testing::ExitedWithCode(1),
              "^storage root path is not set, please specify path in app config\n$");
  EXPECT_EXIT(components.BuildHttpServer(), ::testing::ExitedWithCode(1),
              "^storage root path is not set, please specify path in app config\n$");
}

TEST_F(ComponentsTest, AnUnreachableDatabaseStopsTheSchemaStep) {
  // Needs no PostgreSQL server, so the test has no FS_REQUIRE_POSTGRES. The timeout limits the
  // connection attempt to five seconds.
  settings_.database.dsn = "postgresql://nobody@127.0.0.1:1/none?connect_timeout=5";
  Components components(settings_);
  // The exit comes from BuildMigrations itself, before the function it returns could be called
  // with a version.
  EXPECT_EXIT(components.BuildMigrations(), ::testing::ExitedWithCode(1),
              "^tools db_connector ConnectDB connectToPostgres failed: tools db_connector - "
              "connectToPostgres Open failed: ");
}

TEST_F(ComponentsTest, AStorageRootThatCannotBeCreatedStopsTheStepThatNeedsTheFiles) {
  FS_REQUIRE_POSTGRES();
  TestDatabase db;
  settings_.database.dsn = db.dsn();
  // A regular file in the middle of the path makes creating the directory fail even for root,
  // which removing permissions would not. The temporary stream closes at the end of the statement,
  // so the file is in place before the build.
  std::ofstream(dir_ / "file") << "a file, not a directory";
  settings_.storage.root_path = (dir_ / "file" / "data").string();
  Components components(settings_);
  // The pattern stops after the prefix, leaving the system's own error text open.
  EXPECT_EXIT(components.BuildCleanup(), ::testing::ExitedWithCode(1),
              "^repository - NewFileRepo MkdirAll failed: ");
}

}  // namespace
}  // namespace file_storage::di
