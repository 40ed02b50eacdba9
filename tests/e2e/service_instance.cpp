#include "tests/e2e/service_instance.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/http/test_client.hpp"

namespace file_storage::testing {

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

ServiceInstance::ServiceInstance(const std::map<std::string, std::string>& env, int port,
                                 int stdout_fd) {
  // Instances that share a database are given its DSN; the others get one of their own.
  if (!env.contains("QUORVANTIX_STORAGE_DATABASE_DSN"))
    db_ = std::make_unique<TestDatabase>();
  char pattern[] = "/tmp/fs-e2e-XXXXXX";
  dir_ = ::mkdtemp(pattern);
  root_ = dir_ + "/data/";
  std::filesystem::create_directories(root_);
  std::ofstream(dir_ + "/config.json") << "{}";
  port_ = port != 0 ? port : FreePort();

  std::map<std::string, std::string> settings{
      {"QUORVANTIX_STORAGE_HTTP_HOST", "127.0.0.1"},
      {"QUORVANTIX_STORAGE_HTTP_PORT", std::to_string(port_)},
      {"QUORVANTIX_STORAGE_DATABASE_DSN", db_ ? db_->dsn() : std::string()},
      {"QUORVANTIX_STORAGE_STORAGE_ROOT_PATH", root_},
      {"QUORVANTIX_STORAGE_STORAGE_ASSETS_STATIC_PATH", dir_ + "/assets/"},
      {"QUORVANTIX_STORAGE_LOG_PATH", log_path()},
      {"QUORVANTIX_STORAGE_RABBIT_MQ_EXCHANGE", "e2e-http-" + std::to_string(port_)},
      {"QUORVANTIX_STORAGE_RABBIT_MQ_QUEUE", "e2e-http-" + std::to_string(port_)},
      // Nobody answers here: registration keeps retrying in the background.
      {"QUORVANTIX_STORAGE_DISCOVERY_URL", "http://127.0.0.1:" + std::to_string(FreePort())},
  };
  settings.merge(TestBrokerSettings());
  for (const auto& [k, v] : env)
    settings[k] = v;

  binary_ = std::make_unique<Binary>(dir_);
  binary_->SetStdout(stdout_fd);
  binary_->Start({"--config", dir_ + "/config.json", "run", "--migrate"}, settings);
  running_ = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (test_http::Get(url() + "/api/health-check").status == 200) {
      ready_ = true;
      return;
    }
    if (binary_->Exited())
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

ServiceInstance::~ServiceInstance() {
  if (running_)
    Stop(SIGKILL);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string ServiceInstance::Output() const {
  std::ifstream in(dir_ + "/stdout");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Outcome ServiceInstance::Stop(int signal) {
  // A reaped child's pid may belong to another process by now.
  if (!binary_->Exited())
    ::kill(binary_->pid(), signal);
  return Wait();
}

Outcome ServiceInstance::Wait() {
  running_ = false;
  return binary_->Wait();
}

}  // namespace file_storage::testing
