/*
 * Runs an AMQP connection over rabbitmq-c with one I/O thread that reads frames and serves
 * requests. Calls that need a broker reply go through Run, which queues them for that thread and
 * waits; publishes and acknowledgements go through RunNow on the caller's thread. Both work on
 * ConnectionState under state_mu_, while mu_ guards the request queue and the ended flag and is
 * taken second when both are held. Incoming frames are assembled per channel and pushed to that
 * channel's DeliveryQueue. Setting ConnectionState::end stops the loop, which then closes the
 * consumers and fails waiting requests.
 */
#include "tools/rabbitmq/amqp_connection.hpp"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "tools/core/format.hpp"

namespace tools::rabbitmq {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the I/O thread wakes up when nothing happens: heartbeats are sent from its loop.
constexpr int kPollMillis = 1000;

// Borrows the string's bytes without copying, so the string must outlive the library call. The
// const_cast is needed because amqp_bytes_t holds a plain void pointer.
amqp_bytes_t Bytes(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

std::string Str(amqp_bytes_t b) {
  return std::string(static_cast<const char*>(b.bytes), b.len);
}

Error LibraryError(int status) {
  return Error(amqp_error_string2(status));
}

// The AMQP entries of a table; they point into `table`, which must outlive them.
std::vector<amqp_table_entry_t> Entries(const Table& table) {
  std::vector<amqp_table_entry_t> entries;
  entries.reserve(table.size());
  for (const auto& [key, value] : table) {
    amqp_table_entry_t e{};
    e.key = Bytes(key);
    if (const auto* s = std::get_if<std::string>(&value)) {
      e.value.kind = AMQP_FIELD_KIND_UTF8;
      e.value.value.bytes = Bytes(*s);
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
      e.value.kind = AMQP_FIELD_KIND_I64;
      e.value.value.i64 = *i;
    } else if (const auto* d = std::get_if<double>(&value)) {
      e.value.kind = AMQP_FIELD_KIND_F64;
      e.value.value.f64 = *d;
    } else {
      e.value.kind = AMQP_FIELD_KIND_BOOLEAN;
      e.value.value.boolean = std::get<bool>(value) ? 1 : 0;
    }
    entries.push_back(e);
  }
  return entries;
}

// Points into `entries`, so the vector must stay alive and unchanged until the library call
// returns.
amqp_table_t AmqpTable(std::vector<amqp_table_entry_t>& entries) {
  return amqp_table_t{static_cast<int>(entries.size()), entries.data()};
}

Table FromAmqpTable(const amqp_table_t& t) {
  Table table;
  for (int i = 0; i < t.num_entries; ++i) {
    const amqp_table_entry_t& e = t.entries[i];
    const amqp_field_value_t& v = e.value;
    std::string key = Str(e.key);
    // Integers of each width become int64 and both float kinds double, the types Entries can send
    // back. Kinds not listed, such as nested tables and arrays, are left out.
    switch (v.kind) {
      case AMQP_FIELD_KIND_UTF8:
      case AMQP_FIELD_KIND_BYTES:
        table[key] = Str(v.value.bytes);
        break;
      case AMQP_FIELD_KIND_BOOLEAN:
        table[key] = v.value.boolean != 0;
        break;
      case AMQP_FIELD_KIND_I8:
        table[key] = std::int64_t{v.value.i8};
        break;
      case AMQP_FIELD_KIND_U8:
        table[key] = std::int64_t{v.value.u8};
        break;
      case AMQP_FIELD_KIND_I16:
        table[key] = std::int64_t{v.value.i16};
        break;
      case AMQP_FIELD_KIND_U16:
        table[key] = std::int64_t{v.value.u16};
        break;
      case AMQP_FIELD_KIND_I32:
        table[key] = std::int64_t{v.value.i32};
        break;
      case AMQP_FIELD_KIND_U32:
        table[key] = std::int64_t{v.value.u32};
        break;
      case AMQP_FIELD_KIND_I64:
        table[key] = v.value.i64;
        break;
      case AMQP_FIELD_KIND_U64:
      case AMQP_FIELD_KIND_TIMESTAMP:
        table[key] = static_cast<std::int64_t>(v.value.u64);
        break;
      case AMQP_FIELD_KIND_F32:
        table[key] = double{v.value.f32};
        break;
      case AMQP_FIELD_KIND_F64:
        table[key] = v.value.f64;
        break;
      default:
        break;
    }
  }
  return table;
}

void CopyProperties(const amqp_basic_properties_t& p, Properties& out) {
  const auto has = [&](amqp_flags_t flag) { return (p._flags & flag) != 0; };
  if (has(AMQP_BASIC_HEADERS_FLAG))
    out.Headers = FromAmqpTable(p.headers);
  if (has(AMQP_BASIC_CONTENT_TYPE_FLAG))
    out.ContentType = Str(p.content_type);
  if (has(AMQP_BASIC_CONTENT_ENCODING_FLAG))
    out.ContentEncoding = Str(p.content_encoding);
  if (has(AMQP_BASIC_DELIVERY_MODE_FLAG))
    out.DeliveryMode = p.delivery_mode;
  if (has(AMQP_BASIC_PRIORITY_FLAG))
    out.Priority = p.priority;
  if (has(AMQP_BASIC_CORRELATION_ID_FLAG))
    out.CorrelationId = Str(p.correlation_id);
  if (has(AMQP_BASIC_REPLY_TO_FLAG))
    out.ReplyTo = Str(p.reply_to);
  if (has(AMQP_BASIC_EXPIRATION_FLAG))
    out.Expiration = Str(p.expiration);
  if (has(AMQP_BASIC_MESSAGE_ID_FLAG))
    out.MessageId = Str(p.message_id);
  if (has(AMQP_BASIC_TIMESTAMP_FLAG))
    out.Timestamp = p.timestamp;
  if (has(AMQP_BASIC_TYPE_FLAG))
    out.Type = Str(p.type);
  if (has(AMQP_BASIC_USER_ID_FLAG))
    out.UserId = Str(p.user_id);
  if (has(AMQP_BASIC_APP_ID_FLAG))
    out.AppId = Str(p.app_id);
}

// Sets the text properties that are not empty (they point into `m`).
amqp_basic_properties_t AmqpProperties(const Properties& m, amqp_table_t headers) {
  amqp_basic_properties_t p{};
  const auto text = [&](const std::string& v, amqp_flags_t flag, amqp_bytes_t& field) {
    if (!v.empty()) {
      p._flags |= flag;
      field = Bytes(v);
    }
  };
  if (!m.Headers.empty()) {
    p._flags |= AMQP_BASIC_HEADERS_FLAG;
    p.headers = headers;
  }
  text(m.ContentType, AMQP_BASIC_CONTENT_TYPE_FLAG, p.content_type);
  text(m.ContentEncoding, AMQP_BASIC_CONTENT_ENCODING_FLAG, p.content_encoding);
  text(m.CorrelationId, AMQP_BASIC_CORRELATION_ID_FLAG, p.correlation_id);
  text(m.ReplyTo, AMQP_BASIC_REPLY_TO_FLAG, p.reply_to);
  text(m.Expiration, AMQP_BASIC_EXPIRATION_FLAG, p.expiration);
  text(m.MessageId, AMQP_BASIC_MESSAGE_ID_FLAG, p.message_id);
  text(m.Type, AMQP_BASIC_TYPE_FLAG, p.type);
  text(m.UserId, AMQP_BASIC_USER_ID_FLAG, p.user_id);
  text(m.AppId, AMQP_BASIC_APP_ID_FLAG, p.app_id);
  // Zero stands for unset in these three, so the property is left off the message instead of being
  // sent as 0.
  if (m.DeliveryMode != 0) {
    p._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
    p.delivery_mode = m.DeliveryMode;
  }
  if (m.Priority != 0) {
    p._flags |= AMQP_BASIC_PRIORITY_FLAG;
    p.priority = m.Priority;
  }
  if (m.Timestamp != 0) {
    p._flags |= AMQP_BASIC_TIMESTAMP_FLAG;
    p.timestamp = m.Timestamp;
  }
  return p;
}

// Copies code and text out of the broker's close method. Anything other than a connection close is
// read as a channel close, so callers may pass only those two methods.
Error CloseReason(const amqp_method_t& method) {
  if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
    const auto* m = static_cast<const amqp_connection_close_t*>(method.decoded);
    return Error(Format("Exception (%d) Reason: %q", m->reply_code, Str(m->reply_text)));
  }
  const auto* m = static_cast<const amqp_channel_close_t*>(method.decoded);
  return Error(Format("Exception (%d) Reason: %q", m->reply_code, Str(m->reply_text)));
}

}  // namespace

// What the I/O thread owns: the rabbitmq-c state and the bookkeeping of channels and of
// deliveries being assembled.
struct ConnectionState {
  amqp_connection_state_t conn = nullptr;
  std::chrono::seconds heartbeat{0};
  SteadyClock::time_point last_received = SteadyClock::now();
  // Starts at 1, because AMQP keeps channel 0 for the connection itself.
  std::uint16_t next_channel = 1;
  std::vector<std::uint16_t> free_channels;
  // Consumers by channel; a channel has at most one consumer here.
  std::map<std::uint16_t, std::shared_ptr<DeliveryQueue>> consumers;
  // A key here marks its id as open, which Do and Send test before each call. The pointers are
  // weak, so this map does not keep a Channel alive.
  std::map<std::uint16_t, std::weak_ptr<Channel>> channels;
  // A message under assembly: the method frame creates it, the header frame sets size and
  // properties, and body frames count body_size down to zero, when Deliver takes it.
  struct Partial {
    Delivery delivery;
    std::uint64_t body_size = 0;
    bool header_seen = false;
    bool returned = false;  // a returned message: read and dropped
  };
  std::map<std::uint16_t, Partial> partial;
  // Set when the connection must end (the broker closed it, the socket failed, Close).
  std::optional<std::optional<Error>> end;

  ~ConnectionState() {
    if (conn != nullptr)
      amqp_destroy_connection(conn);
  }

  void EndConsumer(std::uint16_t ch) {
    if (auto it = consumers.find(ch); it != consumers.end()) {
      it->second->Close();
      consumers.erase(it);
    }
  }

  // Drops what is kept for the id and offers it for reuse. It must run once per opened channel: a
  // second run would list the id twice, and two channels could share it.
  void ReleaseChannel(std::uint16_t ch) {
    EndConsumer(ch);
    partial.erase(ch);
    channels.erase(ch);
    free_channels.push_back(ch);
  }

  // The broker closed a channel or the connection: answer it and end what depends on it.
  Error OnClose(std::uint16_t ch, const amqp_method_t& method) {
    Error reason = CloseReason(method);
    if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      end = reason;
    } else {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      ReleaseChannel(ch);
    }
    return reason;
  }

  // The result of the synchronous request just made on channel `ch`.
  Status Reply(std::uint16_t ch) {
    // The library keeps only the outcome of the latest request, so Reply has to follow that
    // request directly, before another call on the connection.
    amqp_rpc_reply_t r = amqp_get_rpc_reply(conn);
    switch (r.reply_type) {
      case AMQP_RESPONSE_NORMAL:
        return Ok();
      case AMQP_RESPONSE_SERVER_EXCEPTION:
        return OnClose(ch, r.reply);
      case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
        // The socket failed or timed out: the connection cannot be trusted any more.
        Error err = LibraryError(r.library_error);
        end = err;
        return err;
      }
      default: {
        Error err("missing RPC reply type");
        end = err;
        return err;
      }
    }
  }

  // Turns the status of a send that has no reply into a Status. A failure ends the whole
  // connection, not only the channel.
  Status Sent(int status) {
    if (status == AMQP_STATUS_OK)
      return Ok();
    Error err = LibraryError(status);
    end = err;
    return err;
  }

  // Hands a completed message to the channel's consumer, or drops it if there is none or it was a
  // returned one. The partial entry is erased, so iterators to it are invalid afterwards.
  void Deliver(std::uint16_t ch) {
    auto it = partial.find(ch);
    if (it == partial.end())
      return;
    if (!it->second.returned) {
      if (auto c = consumers.find(ch); c != consumers.end()) {
        if (auto channel = channels[ch].lock())
          it->second.delivery.Acknowledger = std::move(channel);
        c->second->Push(std::move(it->second.delivery));
      }
    }
    partial.erase(it);
  }

  // Moves the assembly on one channel forward by one frame. Frames of different channels may
  // interleave, which is why the state is kept by channel id; header and body frames without a
  // started message are ignored.
  void HandleFrame(const amqp_frame_t& frame) {
    const std::uint16_t ch = frame.channel;
    switch (frame.frame_type) {
      case AMQP_FRAME_METHOD: {
        const amqp_method_t& m = frame.payload.method;
        switch (m.id) {
          case AMQP_BASIC_DELIVER_METHOD: {
            const auto* d = static_cast<const amqp_basic_deliver_t*>(m.decoded);
            Partial p;
            p.delivery.ConsumerTag = Str(d->consumer_tag);
            p.delivery.DeliveryTag = d->delivery_tag;
            p.delivery.Redelivered = d->redelivered != 0;
            p.delivery.Exchange = Str(d->exchange);
            p.delivery.RoutingKey = Str(d->routing_key);
            partial[ch] = std::move(p);
            break;
          }
          case AMQP_BASIC_RETURN_METHOD: {
            Partial p;
            p.returned = true;
            partial[ch] = std::move(p);
            break;
          }
          case AMQP_BASIC_CANCEL_METHOD:
            EndConsumer(ch);
            break;
          case AMQP_CHANNEL_CLOSE_METHOD:
          case AMQP_CONNECTION_CLOSE_METHOD:
            OnClose(ch, m);
            break;
          default:
            break;
        }
        break;
      }
      case AMQP_FRAME_HEADER: {
        auto it = partial.find(ch);
        if (it == partial.end())
          break;
        it->second.header_seen = true;
        it->second.body_size = frame.payload.properties.body_size;
        CopyProperties(
            *static_cast<const amqp_basic_properties_t*>(frame.payload.properties.decoded),
            it->second.delivery);
        it->second.delivery.Body.reserve(it->second.body_size);
        // An empty message has no body frame to wait for, so it is complete at its header.
        if (it->second.body_size == 0)
          Deliver(ch);
        break;
      }
      case AMQP_FRAME_BODY: {
        auto it = partial.find(ch);
        if (it == partial.end() || !it->second.header_seen)
          break;
        const amqp_bytes_t& b = frame.payload.body_fragment;
        if (!it->second.returned)
          it->second.delivery.Body.append(static_cast<const char*>(b.bytes), b.len);
        // Counts down what is still missing: a body of 10 bytes in fragments of 6 and 4 goes 10,
        // 4, 0 and is delivered on the second. The min keeps the unsigned value from wrapping if a
        // fragment is longer than the rest.
        it->second.body_size -= std::min<std::uint64_t>(it->second.body_size, b.len);
        if (it->second.body_size == 0)
          Deliver(ch);
        break;
      }
      default:
        break;
    }
    // Lets the library recycle the memory behind the frame. Everything kept must have been copied
    // by now, as Str and Body.append do above.
    amqp_maybe_release_buffers_on_channel(conn, ch);
  }

  // Handles every frame that can be had without waiting.
  void Drain() {
    while (!end) {
      amqp_frame_t frame;
      timeval immediate{0, 0};
      const int r = amqp_simple_wait_frame_noblock(conn, &frame, &immediate);
      if (r == AMQP_STATUS_TIMEOUT)
        return;
      if (r != AMQP_STATUS_OK) {
        end = LibraryError(r);
        return;
      }
      last_received = SteadyClock::now();
      HandleFrame(frame);
    }
  }
};

// Opens the socket, logs in and only then starts the I/O thread. On an early return
// ConnectionState's destructor frees the library's connection, and with it the socket.
Result<std::shared_ptr<AmqpConnection>> AmqpConnection::Dial(const DialSettings& s) {
  auto state = std::make_unique<ConnectionState>();
  state->conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(state->conn);
  if (socket == nullptr)
    return Error("dial: cannot create a socket");
  const std::string address = s.host + ":" + std::to_string(s.port);
  timeval timeout{static_cast<time_t>(s.timeout.count()), 0};
  if (int r = amqp_socket_open_noblock(socket, s.host.c_str(), s.port, &timeout);
      r != AMQP_STATUS_OK)
    return Error("dial tcp " + address + ": " + amqp_error_string2(r));
  amqp_set_handshake_timeout(state->conn, &timeout);
  // This timeout also bounds each later request; when one runs out, Reply sees a library error and
  // ends the connection.
  amqp_set_rpc_timeout(state->conn, &timeout);

  std::string product = "file-storage";
  amqp_table_entry_t props[2]{};
  props[0].key = amqp_cstring_bytes("product");
  props[0].value.kind = AMQP_FIELD_KIND_UTF8;
  props[0].value.value.bytes = Bytes(product);
  props[1].key = amqp_cstring_bytes("connection_name");
  props[1].value.kind = AMQP_FIELD_KIND_UTF8;
  props[1].value.value.bytes = Bytes(s.connection_name);
  amqp_table_t properties{s.connection_name.empty() ? 1 : 2, props};
  amqp_rpc_reply_t login =
      amqp_login_with_properties(state->conn, s.vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE,
                                 static_cast<int>(s.heartbeat.count()), &properties,
                                 AMQP_SASL_METHOD_PLAIN, s.user.c_str(), s.password.c_str());
  switch (login.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      break;
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      return CloseReason(login.reply);
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return Error("login to " + address + ": " + amqp_error_string2(login.library_error));
    default:
      return Error("login to " + address + " failed");
  }
  // Read back after login, because the interval agreed with the broker may differ from the one
  // asked for.
  state->heartbeat = std::chrono::seconds(amqp_get_heartbeat(state->conn));
  auto conn = std::shared_ptr<AmqpConnection>(new AmqpConnection(std::move(state)));
  if (conn->wake_fd_ < 0)
    return Error::FromErrno(errno, "eventfd", "");
  // The thread gets a raw pointer, since a shared one would keep the connection alive from its own
  // thread. The destructor joins the thread before the members go.
  conn->io_ = std::jthread([raw = conn.get()] { raw->Loop(); });
  return conn;
}

AmqpConnection::AmqpConnection(std::unique_ptr<ConnectionState> state)
    : state_(std::move(state)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Ends the loop through Close and joins it before closing the eventfd that it polls. This must not
// run on the I/O thread, which can neither join itself nor answer its own Close.
AmqpConnection::~AmqpConnection() {
  if (io_.joinable()) {
    (void)Close();
    io_.join();
  }
  if (wake_fd_ >= 0)
    ::close(wake_fd_);
}

// Alternates Step with a poll, and tears everything down once Step returns false. Step comes first
// because login or a request may leave frames queued inside the library, which a poll on the
// socket would not report.
void AmqpConnection::Loop() {
  ConnectionState& s = *state_;
  const int sock = amqp_get_sockfd(s.conn);
  while (Step()) {
    pollfd fds[2] = {{sock, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, kPollMillis) > 0) {
      // Heartbeat frames never leave rabbitmq-c, so any readable byte counts as a sign of life.
      if (fds[0].revents != 0) {
        std::lock_guard state(state_mu_);
        s.last_received = SteadyClock::now();
      }
      if ((fds[1].revents & POLLIN) != 0) {
        std::uint64_t n;
        // Resets the counter, or poll would return at once from then on. Several writes collapse
        // into one wakeup, which is enough because Step takes the whole queue.
        [[maybe_unused]] auto r = ::read(wake_fd_, &n, sizeof n);
      }
    }
  }
  std::deque<Request*> rest;
  {
    std::lock_guard state(state_mu_);
    // Nothing reads from the consumers any more; their workers see the end of their streams.
    for (auto& [ch, queue] : s.consumers)
      queue->Close();
    s.consumers.clear();
    amqp_destroy_connection(s.conn);
    // Null tells RunNow that the connection is gone and keeps ConnectionState's destructor from
    // destroying it twice.
    s.conn = nullptr;
    std::lock_guard lock(mu_);
    // Set under the same lock as the swap below: a request is either queued before and failed
    // here, or Run sees ended_ and refuses it, so no caller is left waiting.
    ended_ = true;
    end_error_ = *s.end;
    rest.swap(requests_);
    for (Request* r : rest) {
      *r->result = Error(std::string(kNotOpen));
      r->done = true;
    }
  }
  ended_cv_.notify_all();
}

// One turn of the loop, under state_mu_ throughout: run the queued requests, read what has
// arrived, check for silence. False means that `end` is set and the loop must stop.
bool AmqpConnection::Step() {
  ConnectionState& s = *state_;
  std::lock_guard state(state_mu_);
  if (s.end)
    return false;
  std::deque<Request*> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(requests_);
  }
  // Once one request has set `end`, the rest of the batch gets kNotOpen without running.
  for (Request* r : batch) {
    *r->result = s.end ? Status(Error(std::string(kNotOpen))) : (*r->fn)(s);
    std::lock_guard lock(mu_);
    // Set last, under mu_: the request lives on the waiting caller's stack and may be gone as soon
    // as the lock is released.
    r->done = true;
  }
  if (!batch.empty())
    ended_cv_.notify_all();
  s.Drain();
  if (s.end)
    return false;
  // Two full intervals without data count as a dead peer: with a heartbeat of 10 s the connection
  // ends after more than 20 s of silence. Zero skips the check.
  if (s.heartbeat.count() > 0 && SteadyClock::now() - s.last_received > 2 * s.heartbeat) {
    s.end = Error("heartbeat timeout: no data from the broker for " +
                  std::to_string(2 * s.heartbeat.count()) + "s");
    return false;
  }
  return true;
}

// Queues fn for the I/O thread, wakes it through the eventfd and blocks until it is done, so fn
// may capture the caller's locals by reference. It must not be called from inside such a fn, as
// the I/O thread would wait for itself.
Status AmqpConnection::Run(const std::function<Status(ConnectionState&)>& fn) {
  Status result;
  Request req{&fn, &result};
  {
    std::unique_lock lock(mu_);
    if (ended_)
      return Error(std::string(kNotOpen));
    requests_.push_back(&req);
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wake_fd_, &one, sizeof one);
    ended_cv_.wait(lock, [&] { return req.done; });
  }
  return result;
}

// Runs fn at once on the calling thread. The I/O thread holds no lock while it sits in poll, but
// this call waits while Step runs, including a slow broker request. Calling it from inside a fn
// would lock state_mu_ twice.
Status AmqpConnection::RunNow(const std::function<Status(ConnectionState&)>& fn) {
  std::lock_guard state(state_mu_);
  if (state_->conn == nullptr || state_->end)
    return Error(std::string(kNotOpen));
  Status result = fn(*state_);
  if (state_->end) {
    // The connection broke under this call: the I/O thread has to see it and end.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wake_fd_, &one, sizeof one);
  }
  return result;
}

Result<std::shared_ptr<Channel>> AmqpConnection::OpenChannel() {
  std::shared_ptr<Channel> channel;
  Status st = Run([&](ConnectionState& s) -> Status {
    std::uint16_t id;
    if (!s.free_channels.empty()) {
      id = s.free_channels.back();
      s.free_channels.pop_back();
    } else {
      const int max = amqp_get_channel_max(s.conn);
      // With a negotiated maximum of 2047, ids 1 to 2047 are handed out and the next new one is
      // refused; a maximum of 0 means no limit.
      if (max > 0 && s.next_channel > max)
        return Error("channel id space exhausted");
      id = s.next_channel++;
    }
    amqp_channel_open(s.conn, id);
    if (Status r = s.Reply(id); !r) {
      s.free_channels.push_back(id);
      return r;
    }
    channel = std::make_shared<Channel>(weak_from_this(), id);
    s.channels[id] = channel;
    return Ok();
  });
  if (!st)
    return st.error();
  return channel;
}

// Does the close handshake on the I/O thread and, if it succeeded, waits until the loop has torn
// down. On a connection that has already ended it returns the kNotOpen error.
Status AmqpConnection::Close() {
  Status st = Run([](ConnectionState& s) -> Status {
    amqp_rpc_reply_t r = amqp_connection_close(s.conn, AMQP_REPLY_SUCCESS);
    // Sets the outer optional with an empty inner one: ended on request, without an error. This
    // happens even if the handshake failed, so the loop stops either way.
    s.end = std::optional<Error>();
    if (r.reply_type != AMQP_RESPONSE_NORMAL)
      return Error("connection close failed");
    return Ok();
  });
  if (st)
    (void)WaitClosed();
  return st;
}

bool AmqpConnection::IsClosed() const {
  std::lock_guard lock(mu_);
  return ended_;
}

std::optional<Error> AmqpConnection::WaitClosed() const {
  std::unique_lock lock(mu_);
  ended_cv_.wait(lock, [&] { return ended_; });
  return end_error_;
}

// --- Channel ----------------------------------------------------------------------------------

Status Channel::Do(const std::function<Status(ConnectionState&)>& fn) {
  // Holding this pointer keeps the connection alive until Run returns.
  auto conn = conn_.lock();
  if (!conn)
    return Error(std::string(kNotOpen));
  return conn->Run([&](ConnectionState& s) -> Status {
    // Checked on the I/O thread, since the broker may have closed the channel while the request
    // waited in the queue.
    if (!s.channels.contains(id_))
      return Error(std::string(kNotOpen));
    return fn(s);
  });
}

// Like Do, but through RunNow, for methods that have no reply to wait for. Success means the
// frames were sent; a refusal by the broker arrives later as a channel close.
Status Channel::Send(const std::function<Status(ConnectionState&)>& fn) {
  auto conn = conn_.lock();
  if (!conn)
    return Error(std::string(kNotOpen));
  return conn->RunNow([&](ConnectionState& s) -> Status {
    if (!s.channels.contains(id_))
      return Error(std::string(kNotOpen));
    return fn(s);
  });
}

Status Channel::ExchangeDeclare(const ExchangeParams& p) {
  return Do([&](ConnectionState& s) -> Status {
    auto args = Entries(p.Args);
    amqp_exchange_declare(s.conn, id_, Bytes(p.Name), Bytes(p.Kind), 0, p.Durable, p.AutoDelete,
                          p.Internal, AmqpTable(args));
    return s.Reply(id_);
  });
}

Result<std::string> Channel::QueueDeclare(const QueueParams& p) {
  std::string name;
  Status st = Do([&](ConnectionState& s) -> Status {
    auto args = Entries(p.Args);
    auto* ok = amqp_queue_declare(s.conn, id_, Bytes(p.Name), 0, p.Durable, p.Exclusive,
                                  p.AutoDelete, AmqpTable(args));
    if (Status r = s.Reply(id_); !r)
      return r;
    // The broker picks a name when p.Name is empty, so the name comes from its answer. `ok` is
    // read only after Reply succeeded, since it is null on failure.
    name = Str(ok->queue);
    return Ok();
  });
  if (!st)
    return st.error();
  return name;
}

// The library takes the size before the count, the reverse of this method. The count must fit in
// 16 bits, 0 to 65535, because it is cast.
Status Channel::Qos(int prefetch_count, int prefetch_size, bool global) {
  return Do([&](ConnectionState& s) -> Status {
    amqp_basic_qos(s.conn, id_, static_cast<std::uint32_t>(prefetch_size),
                   static_cast<std::uint16_t>(prefetch_count), global);
    return s.Reply(id_);
  });
}

Status Channel::QueueBind(const std::string& queue, const std::string& exchange,
                          const std::string& key, const Table& args) {
  return Do([&](ConnectionState& s) -> Status {
    auto entries = Entries(args);
    amqp_queue_bind(s.conn, id_, Bytes(queue), Bytes(exchange), Bytes(key), AmqpTable(entries));
    return s.Reply(id_);
  });
}

Result<std::shared_ptr<DeliveryQueue>> Channel::Consume(const std::string& queue,
                                                        const std::string& tag, bool auto_ack,
                                                        bool exclusive, bool no_local,
                                                        const Table& args) {
  auto deliveries = std::make_shared<DeliveryQueue>();
  Status st = Do([&](ConnectionState& s) -> Status {
    // Deliveries are routed by channel id, not by consumer tag, so a second consumer would take
    // over the first one's place.
    if (s.consumers.contains(id_))
      return Error("the channel already has a consumer");
    auto entries = Entries(args);
    // Registered first: deliveries may arrive right behind consume-ok.
    s.consumers[id_] = deliveries;
    amqp_basic_consume(s.conn, id_, Bytes(queue), Bytes(tag), no_local, auto_ack, exclusive,
                       AmqpTable(entries));
    Status r = s.Reply(id_);
    if (!r)
      s.EndConsumer(id_);
    return r;
  });
  if (!st)
    return st.error();
  return deliveries;
}

Status Channel::Cancel(const std::string& tag) {
  return Do([&](ConnectionState& s) -> Status {
    amqp_basic_cancel(s.conn, id_, Bytes(tag));
    Status r = s.Reply(id_);
    // Deliveries that came before cancel-ok still reach the consumer.
    s.Drain();
    // Comes after the drain, or messages already received would find no consumer and be dropped.
    s.EndConsumer(id_);
    return r;
  });
}

Status Channel::Publish(const std::string& exchange, const std::string& key, bool mandatory,
                        bool immediate, const Publishing& msg) {
  return Send([&](ConnectionState& s) -> Status {
    // The entries borrow from msg and props points into them, so both stay in scope until the
    // publish call returns.
    auto headers = Entries(msg.Headers);
    amqp_basic_properties_t props = AmqpProperties(msg, AmqpTable(headers));
    return s.Sent(amqp_basic_publish(s.conn, id_, Bytes(exchange), Bytes(key), mandatory, immediate,
                                     &props, Bytes(msg.Body)));
  });
}

Status Channel::Ack(std::uint64_t tag, bool multiple) {
  return Send(
      [&](ConnectionState& s) { return s.Sent(amqp_basic_ack(s.conn, id_, tag, multiple)); });
}

Status Channel::Nack(std::uint64_t tag, bool multiple, bool requeue) {
  return Send([&](ConnectionState& s) {
    return s.Sent(amqp_basic_nack(s.conn, id_, tag, multiple, requeue));
  });
}

Status Channel::Close() {
  return Do([&](ConnectionState& s) -> Status {
    amqp_channel_close(s.conn, id_, AMQP_REPLY_SUCCESS);
    Status r = s.Reply(id_);
    // Reply has already released the id if the broker closed the channel instead; releasing it
    // again would list it twice as free.
    if (s.channels.contains(id_))
      s.ReleaseChannel(id_);
    return r;
  });
}

}  // namespace tools::rabbitmq
