// Load client of the storage message API: keeps a number of commands in flight and counts the
// replies per second ("rtt"), or publishes a number of commands without waiting ("flood").
//
//   bench_amqp rtt   HOST PORT USER PASSWORD EXCHANGE KEY CONTENT_TYPE BODY_FILE INFLIGHT SECONDS
//   bench_amqp flood HOST PORT USER PASSWORD EXCHANGE KEY CONTENT_TYPE BODY_FILE COUNT
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/rabbitmq/amqp_connection.hpp"

namespace {

using tools::rabbitmq::AmqpConnection;

int Fail(const std::string& what, const tools::Error& err) {
  std::cerr << "bench_amqp: " << what << ": " << err.Text() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 11 && argc != 12) {
    std::cerr << "usage: see bench/amqp_bench.cpp\n";
    return 2;
  }
  const std::string mode = argv[1];
  tools::rabbitmq::DialSettings dial;
  dial.host = argv[2];
  dial.port = std::atoi(argv[3]);
  dial.user = argv[4];
  dial.password = argv[5];
  const std::string exchange = argv[6];
  tools::rabbitmq::Publishing msg;
  msg.ContentType = argv[8];
  std::ifstream in(argv[9], std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  msg.Body = body.str();
  const std::string key = argv[7];

  auto conn = AmqpConnection::Dial(dial);
  if (!conn)
    return Fail("dial", conn.error());
  auto pub = (*conn)->OpenChannel();
  if (!pub)
    return Fail("channel", pub.error());

  // Flood returns as soon as the last Publish call does. ReplyTo is still unset here, so these
  // commands name no reply queue.
  if (mode == "flood") {
    const int count = std::atoi(argv[10]);
    for (int i = 0; i < count; ++i) {
      if (auto st = (*pub)->Publish(exchange, key, false, false, msg); !st)
        return Fail("publish", st.error());
    }
    return 0;
  }

  const int inflight = std::atoi(argv[10]);
  const auto seconds = std::chrono::seconds(std::atoi(argv[11]));
  auto sub = (*conn)->OpenChannel();
  if (!sub)
    return Fail("channel", sub.error());
  tools::rabbitmq::QueueParams replies;
  // The process id keeps the queues of runs side by side on one host apart. An exclusive queue
  // goes away with its connection, so nothing deletes it here.
  replies.Name = "bench-replies-" + std::to_string(::getpid());
  replies.Exclusive = true;
  replies.AutoDelete = true;
  if (auto q = (*sub)->QueueDeclare(replies); !q)
    return Fail("declare", q.error());
  // The queue's own name doubles as its routing key, matching the ReplyTo set below. Binding and
  // consuming come before the first command, so early replies have a queue to land in.
  if (auto st = (*sub)->QueueBind(replies.Name, exchange, replies.Name, {}); !st)
    return Fail("bind", st.error());
  auto deliveries = (*sub)->Consume(replies.Name, "bench", true, true, false, {});
  if (!deliveries)
    return Fail("consume", deliveries.error());
  msg.ReplyTo = replies.Name;
  // Fills the window before the clock starts; replies to these commands count too.
  for (int i = 0; i < inflight; ++i) {
    if (auto st = (*pub)->Publish(exchange, key, false, false, msg); !st)
      return Fail("publish", st.error());
  }
  const auto start = std::chrono::steady_clock::now();
  // Pop waits under this deadline, so the loop ends even when replies stop coming.
  auto until = tools::WithDeadline(tools::Context(), start + seconds);
  long replies_seen = 0;
  long failures = 0;
  // One new command per reply keeps the number in flight level. Each failed publish shrinks it by
  // one: 50 in flight with 3 failures leaves 47.
  while ((*deliveries)->Pop(until.ctx)) {
    ++replies_seen;
    if (auto st = (*pub)->Publish(exchange, key, false, false, msg); !st)
      ++failures;
  }
  // Divides by the measured time, not SECONDS, as the loop may end early or late. The cast drops
  // the fraction: 30005 replies in 10 s print 3000.
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << static_cast<long>(replies_seen / took) << "\n";
  return failures == 0 ? 0 : 1;
}
