// The kept-alive connection against the test broker: reconnection, events, close.
#include <gtest/gtest.h>

#include "tests/rabbitmq/broker_fixture.hpp"

namespace tools::rabbitmq {
namespace {

using testing::BrokerTest;
using testing::WaitUntil;

using ConnectionTest = BrokerTest;

// One queue subscribes to both kinds of event and one to reconnects only. Since neither is being
// popped during the broadcast, the event has to wait in the queue until it is read.
TEST_F(ConnectionTest, ReconnectsAndEverySubscriberGetsTheEventEvenWhenBusy) {
  auto conn = Connect();
  auto both = std::make_shared<EventQueue>();
  conn->NotifyClose(both);
  conn->NotifyReconnect(both);
  auto reconnect_only = conn->NotifyReconnect(std::make_shared<EventQueue>());

  CloseFromBroker();
  // Nobody waits on the queues while the event is broadcast.
  ASSERT_TRUE(Logged("info tools rabbitmq Connection broadcastReconnect"));
  for (const auto& queue : {both, reconnect_only}) {
    // The limit turns a lost event into a failed check instead of a test that hangs.
    auto deadline = WithTimeout(Context(), std::chrono::seconds(1));
    std::optional<ConnectionEvent> event = queue->Pop(deadline.ctx);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->kind, EventKind::kReconnected);
    // The cause of the drop goes to the log, checked below; the event itself only says that the
    // connection is back.
    EXPECT_FALSE(event->error.has_value());
  }
  EXPECT_TRUE(conn->IsAlive());
  const auto records = log_.records();
  // Only the start of the record is compared, because the rest is the reason text that came with
  // the close.
  EXPECT_NE(std::find_if(records.begin(), records.end(),
                         [](const std::string& r) {
                           return r.starts_with(
                               "warning tools rabbitmq Connection watchReconnect NotifyClose "
                               "failed: Exception (320) Reason: ");
                         }),
            records.end());
  EXPECT_TRUE(Logged("info Retrying in 1s\n"));
  EXPECT_EQ(log_.Count("info tools rabbitmq Connection attemptReconnect reconnected successfully"),
            1);
  auto channel = conn->OpenChannel();
  ASSERT_TRUE(channel.ok()) << channel.error().Text();

  // The broadcast ended every subscription: the next event needs a new one.
  auto again = conn->NotifyReconnect(std::make_shared<EventQueue>());
  CloseFromBroker();
  // Waits for a count of 2, since the record of the first broadcast is still in log_ and would
  // satisfy a count of 1 at once.
  ASSERT_TRUE(Logged("info tools rabbitmq Connection broadcastReconnect", 2));
  auto deadline = WithTimeout(Context(), std::chrono::seconds(1));
  EXPECT_TRUE(again->Pop(deadline.ctx).has_value());
}

// A close asked for by our side must end in kClosed without an error and must not start a
// reconnect.
TEST_F(ConnectionTest, CloseReportsClosedWithoutErrorOnce) {
  auto conn = Connect();
  auto closed = conn->NotifyClose(std::make_shared<EventQueue>());
  conn->Close(Context());
  std::optional<ConnectionEvent> event = closed->Pop(Context());
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->kind, EventKind::kClosed);
  EXPECT_FALSE(event->error.has_value());
  EXPECT_FALSE(conn->IsAlive());
  EXPECT_TRUE(conn->IsClosed());

  // The second call must do nothing more: the count of broadcastClose below stays at 1.
  conn->Close(Context());
  // A subscriber that comes after the end learns it at once instead of waiting forever.
  auto late = conn->NotifyReconnect(std::make_shared<EventQueue>());
  event = late->Pop(Context());
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->kind, EventKind::kClosed);
  EXPECT_EQ(log_.Count("info tools rabbitmq Connection broadcastClose"), 1);
  EXPECT_EQ(log_.Count("info tools rabbitmq Connection broadcastReconnect"), 0);
  auto channel = conn->OpenChannel();
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.error().Text(), kNotOpen);
}

TEST_F(ConnectionTest, DialFailureIsAnError) {
  DialSettings d = testing::TestDial(name_);
  // Everything but the password is valid, so the dial reaches the broker and is refused there.
  d.password = "wrong";
  auto conn = AmqpConnection::Dial(d);
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().Text().find("ACCESS_REFUSED"), std::string::npos) << conn.error().Text();
}

}  // namespace
}  // namespace tools::rabbitmq
