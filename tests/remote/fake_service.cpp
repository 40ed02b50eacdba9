/*
 * Runs a scriptable HTTP endpoint for tests. For each request the server calls Serve, which reads
 * the body, asks the current responder for an answer, records the request, wakes any waiters and
 * then writes the answer. One mutex covers what the server's handlers share with the test: the
 * responder, the record and the stop flag. A request is recorded before its answer is written, so
 * a client that has its answer will find the request in Requests().
 */
#include "tests/remote/fake_service.hpp"

namespace test_remote {

FakeService::FakeService()
    : responder_([](const Received&) { return Answer{}; }),
      server_([this](tools::http::Request& request, tools::http::ResponseWriter& writer) {
        Serve(request, writer);
      }) {}

FakeService::~FakeService() {
  {
    // Set under the lock so a delayed handler cannot miss it between testing the flag and going to
    // sleep. server_ is declared last and so destroyed first, while the mutex still exists.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  arrived_.notify_all();
}

void FakeService::SetResponder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void FakeService::Serve(tools::http::Request& request, tools::http::ResponseWriter& writer) {
  Received got{request.Method(), request.Path(), std::string(request.RawQuery()),
               request.Header(), /*body=*/{},    request.RemoteAddr()};
  char buffer[4096];
  for (;;) {
    auto n = request.Body().Read(buffer, sizeof buffer);
    if (!n.ok() || *n == 0)
      break;
    got.body.append(buffer, *n);
  }
  Answer answer;
  {
    std::unique_lock lock(mutex_);
    Responder responder = responder_;
    // The responder runs unlocked on a copy, so it may itself call SetResponder or Requests
    // without deadlock.
    lock.unlock();
    answer = responder(got);
    lock.lock();
    received_.push_back(std::move(got));
    arrived_.notify_all();
    if (answer.delay.count() > 0)
      arrived_.wait_for(lock, answer.delay, [this] { return stopping_; });
  }
  writer.Header().Set("Content-Type", "application/json");
  for (const auto& [name, value] : answer.headers)
    writer.Header().Add(name, value);
  writer.WriteHeader(answer.status);
  (void)writer.Write(answer.body);
}

std::vector<Received> FakeService::Requests() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<Received> FakeService::Requests(std::string_view method, std::string_view path) const {
  std::vector<Received> out;
  for (Received& r : Requests()) {
    if (r.method == method && r.path == path)
      out.push_back(std::move(r));
  }
  return out;
}

bool FakeService::WaitFor(std::string_view method, std::string_view path, std::size_t count,
                          std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, limit, [&] {
    std::size_t n = 0;
    for (const Received& r : received_)
      n += r.method == method && r.path == path ? 1 : 0;
    return n >= count;
  });
}

}  // namespace test_remote
