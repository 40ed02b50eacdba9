/*
 * Turns the broker settings into dial parameters and opens the connection. One factory serves both
 * the first dial and the later ones, so they all use the same parameters.
 */
#include "src/di/rabbitmq_connection.hpp"

#include <charconv>

namespace file_storage::di {

tools::rabbitmq::DialSettings RabbitmqDialSettings(const config::RabbitMqSettings& s) {
  tools::rabbitmq::DialSettings d;
  d.host = s.host;
  int port = 0;
  // An empty string or a number too large for int also sets `ec`, which gives port 0 below.
  const auto parsed = std::from_chars(s.port.data(), s.port.data() + s.port.size(), port);
  // An unparsable port dials port 0, which fails with the dial's own error.
  d.port = parsed.ec == std::errc() ? port : 0;
  d.user = s.user;
  d.password = s.password;
  d.vhost = s.vhost.empty() ? "/" : s.vhost;
  d.heartbeat = std::chrono::seconds(10);
  d.connection_name = "file-storage " + s.consumer;
  return d;
}

tools::Result<std::unique_ptr<tools::rabbitmq::Connection>> ProvideRabbitmqConnection(
    const config::RabbitMqSettings& s) {
  // The dial settings are copied into the factory, so later dials do not depend on `s` still
  // existing.
  tools::rabbitmq::ConnectionFactory factory = [dial = RabbitmqDialSettings(s)]()
      -> tools::Result<std::shared_ptr<tools::rabbitmq::AmqpConnection>> {
    auto conn = tools::rabbitmq::AmqpConnection::Dial(dial);
    if (!conn)
      return tools::Wrap(conn.error(), "di - provideRabbitmqConnection Dial failed");
    return conn;
  };
  auto first = factory();
  // This error carries two prefixes, the outer "connFactory failed" and the factory's own "Dial
  // failed".
  if (!first)
    return tools::Wrap(first.error(), "di - provideRabbitmqConnection connFactory failed");
  return std::make_unique<tools::rabbitmq::Connection>(std::move(*first), std::move(factory));
}

}  // namespace file_storage::di
