// Topic routing and the handler chain, without a broker.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/rabbitmq/recording_logger.hpp"
#include "tools/rabbitmq/delivery_context.hpp"
#include "tools/rabbitmq/topic_router.hpp"

namespace tools::rabbitmq {
namespace {

// Runs the handlers `key` routes to and returns the tags they wrote, in order.
std::vector<std::string> RunRoute(const RouterEngine& engine, const std::string& key) {
  Delivery d;
  d.RoutingKey = key;
  DeliveryContext dc(Context(), d, engine.Route(key), NopLogger());
  std::vector<std::string> tags;
  // The handlers find the list through the context, so it has to be set before Next(). The pointer
  // stays valid because tags lives until the chain has run.
  dc.SetContext(Context().WithValue("tags", &tags));
  // The tag handlers never call Next() themselves, yet later ones run too: this one call walks
  // through the whole chain.
  dc.Next();
  return tags;
}

// The handler keeps its own copy of the tag and writes through the pointer that RunRoute stores,
// so it works only in a context that holds "tags".
ControllerFunc Tag(std::string tag) {
  return [tag](DeliveryContext& dc) {
    (*dc.ctx().Value<std::vector<std::string>*>("tags"))->push_back(tag);
  };
}

struct Case {
  // Becomes part of the test's name, so GoogleTest needs it to be unique and free of spaces and
  // punctuation.
  const char* name;
  // Bound in this order, which does not decide the order of the run: "orders.*" is bound before
  // "orders.#" in the first case but runs after it.
  std::vector<std::string> patterns;
  std::string key;
  std::vector<std::string> want;  // patterns whose handlers run, in order
};

class TopicRouterTest : public ::testing::TestWithParam<Case> {};

TEST_P(TopicRouterTest, RoutesKeyToTheHandlersOfEveryMatchingPattern) {
  const Case& c = GetParam();
  TopicRouterEngine engine;
  for (const std::string& p : c.patterns)
    engine.AddBinding(p, {Tag(p)});
  EXPECT_EQ(RunRoute(engine, c.key), c.want);
}

// A # may take no word at all, so "orders.#" fits "orders". For "#.#" and the key "a", either the
// first # takes the word or the second does, which makes two paths and two runs.
INSTANTIATE_TEST_SUITE_P(
    Patterns, TopicRouterTest,
    ::testing::Values(
        Case{"HashBeforeStar", {"orders.*", "orders.#"}, "orders.new", {"orders.#", "orders.*"}},
        Case{"HashMatchesNoWord", {"orders.*", "orders.#"}, "orders", {"orders.#"}},
        Case{"HashMatchesManyWords", {"orders.*", "orders.#"}, "orders.new.eu", {"orders.#"}},
        Case{"WildcardsBeforeHandler",
             {"storage.cmd.put", "*.*.*"},
             "storage.cmd.put",
             {"*.*.*", "storage.cmd.put"}},
        Case{"StarIsExactlyOneWord", {"*.*.*"}, "storage.cmd", {}},
        Case{"StarDoesNotMatchTwoWords", {"a.*"}, "a.b.c", {}},
        Case{"LiteralIsByteForByte", {"storage.cmd.put"}, "storage.cmd.PUT", {}},
        Case{"EmptyWordsCount", {"a..b"}, "a..b", {"a..b"}},
        Case{"EmptyPatternMatchesEmptyKey", {""}, "", {""}},
        Case{"HashAloneMatchesAll", {"#"}, "x.y", {"#"}},
        Case{"HashInTheMiddle", {"a.#.z"}, "a.b.c.z", {"a.#.z"}},
        // "#.#" reaches the end along several splits of the key: once per path.
        Case{"SeveralPathsRunSeveralTimes", {"#.#"}, "a", {"#.#", "#.#"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TopicRouterEngine, SamePatternTwiceKeepsTheSecondHandlers) {
  TopicRouterEngine engine;
  engine.AddBinding("a.b", {Tag("first")});
  engine.AddBinding("a.b", {Tag("second")});
  // If both bindings were kept, the result would be "first", "second".
  EXPECT_EQ(RunRoute(engine, "a.b"), std::vector<std::string>{"second"});
}

TEST(DeliveryContext, MiddlewareWrapsTheRestOfTheChain) {
  testing::RecordingLogger log;
  std::vector<std::string> ran;
  Delivery d;
  d.RoutingKey = "k";
  // The empty deleter lets the context share a logger that lives on the stack, which a plain
  // shared_ptr would try to delete. As log is declared before dc, it outlives it.
  auto shared_log = std::shared_ptr<const Logger>(&log, [](const Logger*) {});
  DeliveryContext dc(Context(), d,
                     {[&](DeliveryContext& c) {
                        ran.push_back("middleware");
                        // Returns only after the other two handlers have run, which is why
                        // "middleware after" ends the list.
                        c.Next();
                        ran.push_back("middleware after");
                      },
                      [&](DeliveryContext& c) {
                        ran.push_back("rejecting");
                        // Without an acknowledger the rejection fails: the chain goes on.
                        EXPECT_FALSE(c.Nack(false, Error("bad")));
                      },
                      [&](DeliveryContext&) { ran.push_back("last"); }},
                     shared_log);
  dc.Next();
  EXPECT_EQ(ran, (std::vector<std::string>{"middleware", "rejecting", "last", "middleware after"}));
  EXPECT_EQ(log.Count("error tools rabbitmq DeliveryContext Nack failed: consumer [k] error: "
                      "delivery not initialized"),
            1);
  // Ack fails for the same reason as Nack but is logged as a warning, where Nack logs an error.
  EXPECT_FALSE(dc.Ack());
  EXPECT_EQ(
      log.Count("warning tools rabbitmq DeliveryContext Ack failed: delivery not initialized"), 1);
}

TEST(DeliveryContext, BindJsonWrapsTheDecoderError) {
  Delivery d;
  d.Body = "{not json";
  DeliveryContext dc(Context(), d, {}, NopLogger());
  nlohmann::json target;
  Status st = dc.BindJSON(target);
  ASSERT_FALSE(st.ok());
  // Only the start is compared, since the rest is the JSON library's own description of the error.
  EXPECT_TRUE(st.error().Text().starts_with(
      "tools rabbitmq DeliveryContext BindJSON Unmarshal failed: [json.exception.parse_error"))
      << st.error().Text();
}

}  // namespace
}  // namespace tools::rabbitmq
