/*
 * Serves the dashboard page and streams samples to WebSocket clients from a single event loop
 * thread. Handle runs on the HTTP side: it answers page requests itself, or reserves a client slot
 * and posts the taken-over connection to the loop. There Accept turns it into a Client, and Tick
 * samples once and shares the same frame among all clients. A client leaves through Remove, which
 * frees its slot. Because the client set, the queues and the sampler are touched only on the loop,
 * they need no locks.
 */
#include "src/api/http/dashboard/dashboard.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <set>
#include <thread>

#include "src/api/http/dashboard/page.hpp"
#include "tools/http/media_types.hpp"

namespace file_storage::api::http::dashboard {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Frame = std::shared_ptr<const std::string>;

namespace {

class Client;

}  // namespace

// Everything below runs on the dashboard's own event loop, except Handle's counting of clients.
struct Dashboard::Impl {
  explicit Impl(Sources sources) : sampler(std::move(sources)), ticker(loop) {}

  // Declared first: its destruction drops what is still pending, clients included.
  asio::io_context loop{1};
  // Without this guard run() would return as soon as no client or timer was pending, and the
  // thread would end.
  asio::executor_work_guard<asio::io_context::executor_type> keep_running =
      asio::make_work_guard(loop);
  Sampler sampler;
  asio::steady_timer ticker;
  std::set<std::shared_ptr<Client>> clients;
  // Atomic because Handle raises it outside the loop while Remove and Accept lower it on the loop.
  // It also counts connections on their way to Accept, so it can exceed clients.size().
  std::atomic<std::size_t> client_count{0};

  void Accept(tools::UniqueFd fd, beast::http::request<beast::http::empty_body> upgrade);
  void Tick();
  void Remove(const std::shared_ptr<Client>& client);
};

namespace {

// One WebSocket connection. Its pending operations hold a shared pointer to it, so it stays alive
// until their handlers are gone, even after Remove has taken it out of the set.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(tcp::socket socket, Dashboard::Impl& dashboard)
      : ws_(std::move(socket)), dashboard_(dashboard) {}

  void Start(beast::http::request<beast::http::empty_body> upgrade) {
    // The suggested server timeouts limit the handshake and ping a quiet peer, so a dead
    // connection ends in an error and frees its slot.
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.async_accept(upgrade, [self = shared_from_this()](beast::error_code ec) {
      if (ec)
        return self->dashboard_.Remove(self);
      self->open_ = true;
      self->Read();
    });
  }

  // Queues a frame, or drops it when this client already has enough waiting.
  void Send(const Frame& frame) {
    if (!open_ || queue_.size() >= Dashboard::kMaxQueuedFrames)
      return;
    queue_.push_back(frame);
    // Beast allows one write at a time. A size of 1 means none is running; otherwise the handler
    // in Write goes on to this frame.
    if (queue_.size() == 1)
      Write();
  }

  void Close() {
    open_ = false;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }

 private:
  // The page sends nothing; reading still answers pings and notices a close.
  void Read() {
    ws_.async_read(incoming_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec)
        return self->dashboard_.Remove(self);
      self->incoming_.consume(self->incoming_.size());
      self->Read();
    });
  }

  void Write() {
    ws_.text(true);
    ws_.async_write(asio::buffer(*queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      // The frame stays at the front until its write ends, because the buffer
                      // points into its text. It therefore counts towards the limit: of 4 queued
                      // frames, one is being sent and three wait.
                      self->queue_.pop_front();
                      if (ec)
                        return self->dashboard_.Remove(self);
                      if (!self->queue_.empty())
                        self->Write();
                    });
  }

  websocket::stream<tcp::socket> ws_;
  Dashboard::Impl& dashboard_;
  beast::flat_buffer incoming_;
  std::deque<Frame> queue_;
  bool open_ = false;
};

}  // namespace

void Dashboard::Impl::Accept(tools::UniqueFd fd,
                             beast::http::request<beast::http::empty_body> upgrade) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // The address family of the local end tells whether to wrap the descriptor as an IPv4 or an IPv6
  // socket.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    client_count.fetch_sub(1);
    return;
  }
  tcp::socket socket(loop);
  beast::error_code ec;
  socket.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
  if (ec) {
    client_count.fetch_sub(1);
    return;
  }
  // The socket owns the descriptor from here on. Releasing it any earlier would leak it when
  // assign fails.
  fd.release();
  auto client = std::make_shared<Client>(std::move(socket), *this);
  const bool first = clients.empty();
  clients.insert(client);
  client->Start(std::move(upgrade));
  // Only the first client starts the ticking; later ones join it. This first sample does not reach
  // the new client, whose handshake is still open, but it sets the baseline for the rates in the
  // next one.
  if (first)
    Tick();
}

void Dashboard::Impl::Remove(const std::shared_ptr<Client>& client) {
  // A failed read and a failed write can both end up here for one client. Only the call that
  // really erases it lowers the count.
  if (clients.erase(client) > 0) {
    client->Close();
    client_count.fetch_sub(1);
  }
}

// Samples and sends once a second while any client is connected.
void Dashboard::Impl::Tick() {
  auto frame = std::make_shared<const std::string>(sampler.Sample());
  for (const auto& client : clients)
    client->Send(frame);
  // Setting a new expiry cancels a wait left over from earlier clients, so two chains of ticks do
  // not run side by side.
  ticker.expires_after(std::chrono::seconds(1));
  ticker.async_wait([this](beast::error_code ec) {
    if (!ec && !clients.empty())
      Tick();
  });
}

Dashboard::Dashboard(Sources sources)
    : impl_(std::make_unique<Impl>(std::move(sources))), thread_([impl = impl_.get()] {
        ::pthread_setname_np(::pthread_self(), "dashboard");
        impl->loop.run();
      }) {}

Dashboard::~Dashboard() {
  // The clients belong to the loop, so they are closed there. stop() makes run() return in spite
  // of the work guard, and the join ensures impl_ is not destroyed under the running thread.
  asio::post(impl_->loop, [impl = impl_.get()] {
    for (const auto& client : impl->clients)
      client->Close();
    impl->clients.clear();
    impl->ticker.cancel();
    impl->loop.stop();
  });
  thread_.join();
}

void Dashboard::Handle(tools::http::Exchange& ex) {
  const std::string path = ex.Param("filepath");
  if (path != "/ws") {
    std::string_view name =
        path == "/" ? std::string_view("index.html") : std::string_view(path).substr(1);
    std::string_view file = PageFile(name);
    if (file.empty())
      return ex.String(404, "404 page not found");
    return ex.Data(200, tools::http::TypeByExtension(tools::http::Extension(name)), file);
  }
  const tools::http::Request& request = ex.request();
  if (!tools::http::EqualFold(request.Header().Get("Upgrade"), "websocket"))
    return ex.String(400, "the dashboard's data stream is a WebSocket: ask for an upgrade\n");
  // Adding before checking keeps two simultaneous requests from both taking the last slot.
  // fetch_add returns the old value: the sixteenth client sees 15 and passes, the next sees 16 and
  // gives its slot back.
  if (impl_->client_count.fetch_add(1) >= kMaxClients) {
    impl_->client_count.fetch_sub(1);
    return ex.String(503, "too many dashboard clients\n");
  }
  // Beast performs the handshake from its own request type, so the method, target and headers
  // already parsed by the server are copied over.
  beast::http::request<beast::http::empty_body> upgrade;
  upgrade.method_string(request.Method());
  upgrade.target(request.Target());
  for (const auto& [name, value] : request.Header().fields())
    upgrade.insert(name, value);
  ex.request().TakeConnection(
      [impl = impl_.get(), upgrade](tools::UniqueFd socket, std::string buffered) mutable {
        // A client that sends before it is answered is not a WebSocket client.
        if (!buffered.empty()) {
          impl->client_count.fetch_sub(1);
          return;
        }
        asio::post(impl->loop, [impl, fd = std::make_shared<tools::UniqueFd>(std::move(socket)),
                                upgrade = std::move(upgrade)]() mutable {
          impl->Accept(std::move(*fd), std::move(upgrade));
        });
      });
}

}  // namespace file_storage::api::http::dashboard
