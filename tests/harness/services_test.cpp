// Smoke test of the test harness: the servers that scripts/services.sh starts are reachable with
// the connection settings it exports. A missing setting fails the run under CI, so a broken
// harness can never turn every integration test into a silent skip.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <pqxx/pqxx>
#include <string>

namespace {

// The comparison is exact: CI=true requires the servers, while CI=1 does not.
bool services_required() {
  const char* require = std::getenv("FS_REQUIRE_SERVICES");
  const char* ci = std::getenv("CI");
  return (require != nullptr && std::string{require} == "1") ||
         (ci != nullptr && std::string{ci} == "true");
}

// A variable that is set but empty counts as missing, so callers never get an empty setting.
std::optional<std::string> setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string{value};
}

// Reads a harness variable; fails the test when servers are required, skips it otherwise.
#define REQUIRE_SETTING(var, name)                                           \
  const std::optional<std::string> var##_value = setting(name);              \
  if (!var##_value) {                                                        \
    if (services_required()) {                                               \
      FAIL() << name << " is not set: source the services.env of "           \
             << "scripts/services.sh start";                                 \
    }                                                                        \
    GTEST_SKIP() << name << " is not set; run the tests through ./dev test"; \
  }                                                                          \
  const std::string& var = *var##_value

TEST(HarnessTest, PostgresAnswersQueries) {
  // The macro declares `dsn` in this scope and returns from the test when the setting is missing.
  // It expands to several statements, so it cannot be the body of an if without braces.
  REQUIRE_SETTING(dsn, "FS_TEST_PG_DSN");

  pqxx::connection connection{dsn};
  pqxx::work transaction{connection};
  // exec1 throws unless exactly one row comes back, which also fails the test. The transaction is
  // never committed, and it has nothing to keep.
  EXPECT_EQ(transaction.exec1("SELECT 1")[0].as<int>(), 1);
}

// Frees the connection on every way out of the test, including an ASSERT that returns early.
struct AmqpConnectionDeleter {
  void operator()(amqp_connection_state_t state) const { amqp_destroy_connection(state); }
};
using AmqpConnection = std::unique_ptr<amqp_connection_state_t_, AmqpConnectionDeleter>;

TEST(HarnessTest, RabbitMqAcceptsLoginAndChannel) {
  REQUIRE_SETTING(host, "FS_TEST_AMQP_HOST");
  REQUIRE_SETTING(port, "FS_TEST_AMQP_PORT");
  REQUIRE_SETTING(user, "FS_TEST_AMQP_USER");
  REQUIRE_SETTING(password, "FS_TEST_AMQP_PASSWORD");

  AmqpConnection connection{amqp_new_connection()};
  // The socket belongs to the connection state and is released with it, so it gets no deleter of
  // its own.
  amqp_socket_t* socket = amqp_tcp_socket_new(connection.get());
  ASSERT_NE(socket, nullptr);
  ASSERT_EQ(amqp_socket_open(socket, host.c_str(), std::stoi(port)), AMQP_STATUS_OK);

  // The numbers are no limit on channels, frames of at most 131,072 bytes (128 KiB) and no
  // heartbeat. The PLAIN method reads the user and the password from the trailing variable
  // arguments, in that order.
  const amqp_rpc_reply_t login = amqp_login(connection.get(), "/", 0, 131072, 0,
                                            AMQP_SASL_METHOD_PLAIN, user.c_str(), password.c_str());
  ASSERT_EQ(login.reply_type, AMQP_RESPONSE_NORMAL);

  amqp_channel_open(connection.get(), 1);
  // The outcome of opening the channel is read from the connection's last reply, so no other call
  // may come between the two.
  ASSERT_EQ(amqp_get_rpc_reply(connection.get()).reply_type, AMQP_RESPONSE_NORMAL);
  // A failed channel close is only recorded, so the connection close below is still attempted.
  EXPECT_EQ(amqp_channel_close(connection.get(), 1, AMQP_REPLY_SUCCESS).reply_type,
            AMQP_RESPONSE_NORMAL);
  EXPECT_EQ(amqp_connection_close(connection.get(), AMQP_REPLY_SUCCESS).reply_type,
            AMQP_RESPONSE_NORMAL);
}

// libcurl may deliver one body in several pieces, hence the append. Returning any number other
// than the bytes received would make it abort the transfer.
size_t append_body(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

TEST(HarnessTest, S3ListsBucketsForSignedRequest) {
  REQUIRE_SETTING(endpoint, "FS_TEST_S3_ENDPOINT");
  REQUIRE_SETTING(access_key, "FS_TEST_S3_ACCESS_KEY");
  REQUIRE_SETTING(secret_key, "FS_TEST_S3_SECRET_KEY");

  // Declared before the header list and the body, so it is destroyed after them.
  std::unique_ptr<CURL, CurlDeleter> curl{curl_easy_init()};
  ASSERT_NE(curl, nullptr);
  const std::string url = "http://" + endpoint + "/";
  const std::string credentials = access_key + ":" + secret_key;
  // The store rejects Signature V4 requests without a payload hash; this is the empty body's.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{
      curl_slist_append(nullptr,
                        "x-amz-content-sha256: "
                        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
      curl_slist_free_all};
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Makes libcurl sign the request itself, for region us-east-1 and service s3. The key pair for
  // the signature comes from the user and password option below.
  curl_easy_setopt(curl.get(), CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
  curl_easy_setopt(curl.get(), CURLOPT_USERPWD, credentials.c_str());
  // libcurl keeps only the pointer to this list, and likewise to the body below, so both have to
  // live until the transfer is over. The string options are copied.
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  // This covers the transport only: a 403 for a bad signature would still be CURLE_OK, so the
  // status is checked separately below.
  ASSERT_EQ(curl_easy_perform(curl.get()), CURLE_OK);

  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(status, 200) << body;
  // The root element of a bucket listing, which tells a real answer from some other page served
  // with 200.
  EXPECT_NE(body.find("ListAllMyBucketsResult"), std::string::npos) << body;
}

// Other suites rely on every one of these; a harness that forgets one fails here by name.
TEST(HarnessTest, EveryServiceSettingIsExported) {
  for (const char* name :
       {"FS_TEST_PG_HOST", "FS_TEST_PG_PORT", "FS_TEST_PG_USER", "FS_TEST_PG_DSN",
        "FS_TEST_PG_RESTART_CMD", "FS_TEST_AMQP_HOST", "FS_TEST_AMQP_PORT", "FS_TEST_AMQP_USER",
        "FS_TEST_AMQP_PASSWORD", "FS_TEST_AMQP_URL", "FS_TEST_S3_ENDPOINT", "FS_TEST_S3_ACCESS_KEY",
        "FS_TEST_S3_SECRET_KEY"}) {
    // When servers are required, the loop goes on after a missing name, so one run reports them
    // all. Otherwise the first missing name skips the test and ends the loop.
    if (!setting(name)) {
      if (!services_required()) {
        GTEST_SKIP() << name << " is not set; run the tests through ./dev test";
      }
      ADD_FAILURE() << name << " is not set";
    }
  }
}

}  // namespace
