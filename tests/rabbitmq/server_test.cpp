// The consumer server and the publisher against the test broker.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "tests/rabbitmq/broker_fixture.hpp"
#include "tools/rabbitmq/headers_carrier.hpp"
#include "tools/rabbitmq/publisher.hpp"
#include "tools/rabbitmq/server.hpp"
#include "tools/tracing/trace_context.hpp"

namespace tools::rabbitmq {
namespace {

using testing::BrokerTest;
using testing::UniqueName;
using testing::WaitUntil;

// What the handlers saw, in order.
class Seen {
 public:
  void Add(std::string what) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(what));
  }
  std::vector<std::string> items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  // Polls on copies from items(), so the lock is free between checks and handlers can keep adding.
  // More than n items also count; a test that needs an exact list compares it afterwards.
  bool WaitFor(std::size_t n) {
    return WaitUntil([&] { return items().size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> items_;
};

class ServerTest : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    // A return inside BrokerTest::SetUp leaves only that function, so a skip or failure there has
    // to be noticed here, before Connect() runs.
    if (IsSkipped() || HasFailure())
      return;
    exchange_.Name = UniqueName("server-test");
    exchange_.Kind = "direct";
    queue_.Name = exchange_.Name;
    consumer_.ConsumerName = "test";
    conn_ = Connect();
  }

  // Declares and binds the queue as the server will, so that what the test publishes before the
  // server consumes waits in the queue instead of being dropped by the exchange.
  void Bind(const std::vector<std::string>& keys) {
    auto channel = conn_->OpenChannel();
    ASSERT_TRUE(channel.ok());
    ASSERT_TRUE((*channel)->ExchangeDeclare(exchange_).ok());
    ASSERT_TRUE((*channel)->QueueDeclare(queue_).ok());
    for (const auto& key : keys)
      ASSERT_TRUE((*channel)->QueueBind(queue_.Name, exchange_.Name, key, {}).ok());
    ASSERT_TRUE((*channel)->Close().ok());
  }

  Publishing Message(std::string body) {
    Publishing m;
    m.Body = std::move(body);
    return m;
  }

  ExchangeParams exchange_;
  QueueParams queue_;
  ConsumerParams consumer_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(ServerTest, RoutesAnswersRejectsUnroutedAndConsumesAgainAfterReconnection) {
  // The key "unrouted" has one word and fits neither the three-word pattern nor a literal route.
  // It is bound all the same: otherwise the exchange would drop message 3 and the server would
  // have nothing to reject.
  Bind({"a.b.ok", "a.b.bad", "unrouted"});
  Seen seen;
  Router router;
  router.Group(queue_, exchange_, {.PrefetchCount = 2, .PrefetchSize = 0}, consumer_)
      .Route("*.*.*", {[&](DeliveryContext& dc) {
               // Next() runs the rest of the chain first, so this record follows the handler's own
               // and can tell how the delivery was answered.
               dc.Next();
               seen.Add("logged " + dc.delivery().RoutingKey + (dc.Acked() ? " acked" : "") +
                        (dc.Nacked() ? " nacked" : ""));
             }})
      .Route("a.b.ok", {[&](DeliveryContext& dc) {
               seen.Add("ok " + dc.delivery().Body);
               EXPECT_TRUE(dc.Ack());
               // The second answer sends nothing: a second basic.ack of the same tag would make
               // the broker close the channel, and the next delivery would never come.
               EXPECT_TRUE(dc.Ack());
               // Once the delivery is acked, a rejection returns false and leaves a warning, which
               // is counted below.
               EXPECT_FALSE(dc.Nack(false, Error("late")));
             }})
      .Route("a.b.bad", {[&](DeliveryContext& dc) { EXPECT_TRUE(dc.Nack(false, Error("bad"))); },
                         [&](DeliveryContext&) { seen.Add("after rejection"); }});
  Server server(*conn_, router, {ServerWithLogger(logger())});
  // ListenAndServe blocks until the server is shut down, so it runs on a thread of its own, and
  // the future keeps its Status for the end of the test.
  auto served = std::async(std::launch::async, [&] { return server.ListenAndServe(Context()); });
  ASSERT_TRUE(Logged("info tools rabbitmq Server ListenAndServe started listening"));

  auto publisher = Publisher::New(*conn_, exchange_);
  ASSERT_TRUE(publisher.ok()) << publisher.error().Text();
  ASSERT_TRUE((*publisher)->Publish(Context(), "a.b.ok", false, false, Message("1")).ok());
  ASSERT_TRUE((*publisher)->Publish(Context(), "a.b.bad", false, false, Message("2")).ok());
  ASSERT_TRUE((*publisher)->Publish(Context(), "unrouted", false, false, Message("3")).ok());
  ASSERT_TRUE((*publisher)->Publish(Context(), "a.b.ok", false, false, Message("4")).ok());
  // Messages 1 and 4 leave two records each, message 2 leaves one and message 3 none: 2 + 1 + 0 +
  // 2 = 5.
  ASSERT_TRUE(seen.WaitFor(5));
  // "after rejection" is absent because a successful Nack ends the chain, although a second
  // handler is registered for a.b.bad.
  EXPECT_EQ(seen.items(),
            (std::vector<std::string>{"ok 1", "logged a.b.ok acked", "logged a.b.bad nacked",
                                      "ok 4", "logged a.b.ok acked"}));
  EXPECT_EQ(log_.Count("error tools rabbitmq DeliveryContext Nack failed: consumer [a.b.bad] "
                       "error: bad"),
            1);
  // Here the server itself rejects, so the reason is its own text and not one given by a handler.
  EXPECT_EQ(log_.Count("error tools rabbitmq DeliveryContext Nack failed: consumer [unrouted] "
                       "error: tools rabbitmq Server worker: no route for the routing key"),
            1);
  // One late Nack for message 1 and one for message 4.
  EXPECT_EQ(
      log_.Count("warning tools rabbitmq DeliveryContext Nack: message with key a.b.ok acked"), 2);

  CloseFromBroker();
  // The first listening record dates from the start, so waiting for two means that the server
  // consumes again after the broker closed the connection.
  ASSERT_TRUE(Logged("info tools rabbitmq Server ListenAndServe started listening", 2));
  // The publisher follows the reconnection by itself; with retries a publication made while it
  // catches up is not lost.
  auto retrying = Publisher::New(*conn_, exchange_, {PublisherWithRetries()});
  ASSERT_TRUE(retrying.ok()) << retrying.error().Text();
  ASSERT_TRUE((*retrying)->Publish(Context(), "a.b.ok", false, false, Message("5")).ok());
  // Message 5 adds its two records to the earlier five, and index 5 is the first of them.
  ASSERT_TRUE(seen.WaitFor(7));
  EXPECT_EQ(seen.items()[5], "ok 5");
  // The rejected deliveries never came back.
  EXPECT_EQ(seen.items().size(), 7u);

  auto stop = WithTimeout(Context(), std::chrono::seconds(10));
  // Shutdown has to come before served.get(), which waits until ListenAndServe returns.
  EXPECT_TRUE(server.Shutdown(stop.ctx).ok());
  Status result = served.get();
  EXPECT_TRUE(result.ok()) << result.error().Text();
}

TEST_F(ServerTest, ShutdownThatRunsOutOfTimeStillClosesAndCancelsTheHandlers) {
  Bind({"slow"});
  std::promise<void> entered;
  Router router;
  router.Group(queue_, exchange_, {.PrefetchCount = 1, .PrefetchSize = 0}, consumer_)
      .Route("slow", {[&](DeliveryContext& dc) {
               // A promise takes its value once and a second set_value throws, so the handler may
               // be entered only once; the test publishes a single message.
               entered.set_value();
               // Blocks until the delivery's context is cancelled. Shutdown does that when its
               // time runs out, and without it the handler would never return.
               dc.ctx().Wait();
               dc.Nack(false, Error("cancelled"));
             }});
  Server server(*conn_, router, {ServerWithLogger(logger())});
  auto served = std::async(std::launch::async, [&] { return server.ListenAndServe(Context()); });
  ASSERT_TRUE(Logged("info tools rabbitmq Server ListenAndServe started listening"));
  auto publisher = Publisher::New(*conn_, exchange_);
  ASSERT_TRUE(publisher.ok());
  ASSERT_TRUE((*publisher)->Publish(Context(), "slow", false, false, Message("x")).ok());
  // Shutdown has to find the handler running. Called earlier, it might finish within its time and
  // return no error.
  entered.get_future().wait();

  auto stop = WithTimeout(Context(), std::chrono::milliseconds(200));
  Status st = server.Shutdown(stop.ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "tools rabbitmq Server Shutdown interrupted");
  // The error tells only of the interrupted wait: the connection is closed nevertheless, and
  // ListenAndServe ends with an ok status.
  EXPECT_TRUE(conn_->IsClosed());
  EXPECT_TRUE(served.get().ok());
}

TEST_F(ServerTest, PublisherCountsFailuresAndDoesNotRetryWithoutBeingAsked) {
  auto publisher = Publisher::New(*conn_, exchange_, {PublisherWithLogger(logger(), nullptr)});
  ASSERT_TRUE(publisher.ok());
  // This test binds no queue for the key, and publishing is ok all the same.
  ASSERT_TRUE((*publisher)->Publish(Context(), "k", false, false, Message("x")).ok());
  EXPECT_EQ(log_.Count("info {" + exchange_.Name + " k}"), 1);
  conn_->Close(Context());
  // Broken() is read before each failure and stays false after 0 to 10 of them; the eleventh, at i
  // = 10, turns it true. If ten failures were enough, the check at i = 10 would fail.
  for (int i = 0; i < 11; ++i) {
    EXPECT_FALSE((*publisher)->Broken());
    Status st = (*publisher)->Publish(Context(), "k", false, false, Message("x"));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(),
              "tools rabbitmq Publisher Publish retryPublish failed: " + std::string(kNotOpen));
  }
  EXPECT_TRUE((*publisher)->Broken());
  // Eleven calls leave eleven warnings, one for each failed Publish.
  EXPECT_EQ(log_.Count("warning tools rabbitmq Publisher Publish failed: " + std::string(kNotOpen)),
            11);
}

TEST_F(ServerTest, PublisherCarriesTheTraceAndTheConsumerReadsTheHeaders) {
  Bind({"k"});
  auto channel = conn_->OpenChannel();
  ASSERT_TRUE(channel.ok());
  auto deliveries = (*channel)->Consume(queue_.Name, "t", true, false, false, {});
  ASSERT_TRUE(deliveries.ok());

  auto publisher = Publisher::New(*conn_, exchange_, {PublisherWithTraceInjection()});
  ASSERT_TRUE(publisher.ok());
  // The span travels in the context, not in the message. Publish takes it from there for the
  // traceparent header, which is compared below with the text formed from the same span.
  const Context traced = tracing::StartRootSpan(Context(), "send");
  Publishing msg = Message("x");
  msg.Headers["number"] = std::int64_t{7};
  msg.CorrelationId = "c-1";
  ASSERT_TRUE((*publisher)->Publish(traced, "k", false, false, msg).ok());

  auto limit = WithTimeout(Context(), std::chrono::seconds(30));
  // Pop gives up when the limit passes, so a lost message fails the test after 30 seconds instead
  // of hanging it.
  std::optional<Delivery> d = (*deliveries)->Pop(limit.ctx);
  ASSERT_TRUE(d.has_value());
  HeadersCarrier carrier(d->Headers);
  EXPECT_EQ(carrier.Get("traceparent"),
            tracing::FormatTraceparent(*tracing::SpanFromContext(traced)));
  // A header that is not text reads as empty text.
  EXPECT_EQ(carrier.Get("number"), "");
  // std::get throws unless the header still holds an int64, so this checks the type as well as the
  // value.
  EXPECT_EQ(std::get<std::int64_t>(d->Headers.at("number")), 7);
  EXPECT_EQ(d->CorrelationId, "c-1");
  EXPECT_EQ(d->RoutingKey, "k");
  // The caller's message is left as it was.
  EXPECT_FALSE(msg.Headers.contains("traceparent"));
}

}  // namespace
}  // namespace tools::rabbitmq
