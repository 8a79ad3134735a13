// A remote chat page, GET /api/v1/chats/big?limit=50 on a chat of 100,000
// messages, through the built engine's remote access server on one
// kept-alive connection with a bearer token, beside the core reader that
// builds the page (remote_chat_messages) called in-process on the same
// workspace, the two alternating; and the engine's resident memory while it
// serves the pages.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 900
// bench-goal: a remote chat page of a 100,000-message chat beside its core reader | BM_RemoteChatPage:median_us | BM_RemoteChatPage:direct_median_us | ratio <= 1.5
// bench-goal: engine resident memory growth while serving those pages, MiB | BM_RemoteChatPage:rss_growth_mib | - | < 16
#include "app-core/core/app_core.h"
#include "app-core/core/remote_views.h"
#include "common/async/runtime.h"
#include "common/json/json.h"
#include "engine_bridge.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kChat = "big";
constexpr int kMessages = 100'000;
constexpr int kPages = 200;

std::string page_workspace_text() {
  bj::array messages;
  messages.reserve(kMessages);
  for (int m = 0; m < kMessages; ++m) {
    messages.push_back(bj::object{{"id", "m" + std::to_string(m)},
                                  {"role", m % 2 ? "assistant" : "user"},
                                  {"content", m % 2 ? "Done: the parser now reports the line of each error."
                                                    : "Please make the parser report line numbers."},
                                  {"at", "2026-12-01T10:00:00.000Z"}});
  }
  bj::object chat{{"id", kChat},
                  {"projectId", "p1"},
                  {"title", "A long conversation"},
                  {"messages", std::move(messages)},
                  {"createdAt", "2026-12-01T10:00:00.000Z"}};
  bj::object workspace{
      {"setupComplete", true},
      {"projects", bj::array{bj::object{{"id", "p1"}, {"name", "Project"}, {"path", "/tmp"}, {"access", "workspace"}}}},
      {"chats", bj::array{std::move(chat)}}};
  return brackmoor::common::json::to_string(workspace);
}

struct PageDataFolder {
  PageDataFolder() {
    char folder[] = "/tmp/brackmoor-page-bench-XXXXXX";
    path = ::mkdtemp(folder);
    std::ofstream(fs::path(path) / "workspace.json") << page_workspace_text();
  }
  ~PageDataFolder() { fs::remove_all(path); }
  std::string path;
};

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

double rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  std::abort();
}

/// The process's CPU time so far, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0;
  long stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stol(field);
    if (index == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

/// Waits (a minute at most) until the process uses next to no CPU for a second.
void wait_until_idle(pid_t pid) {
  const auto give_up = Clock::now() + std::chrono::minutes(1);
  long last = cpu_ticks(pid);
  while (Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long now = cpu_ticks(pid);
    if (now - last <= 2) return;
    last = now;
  }
}

/// One request on a kept-alive connection and its reply's status and body.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int exchange(const std::string& request, std::string& body) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) std::abort();
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) fill();
    const std::string head = pending_.substr(0, end);
    std::size_t length = 0;
    const std::size_t at = head.find("content-length:");
    const std::size_t at_upper = head.find("Content-Length:");
    const std::size_t found = at != std::string::npos ? at : at_upper;
    if (found != std::string::npos) length = std::stoul(head.substr(found + 15));
    while (pending_.size() < end + 4 + length) fill();
    body = pending_.substr(end + 4, length);
    pending_.erase(0, end + 4 + length);
    return std::stoi(head.substr(9, 3));
  }

 private:
  void fill() {
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) std::abort();
    pending_.append(chunk, static_cast<std::size_t>(got));
  }

  int fd_;
  std::string pending_;
};

double median_of(std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  return micros[micros.size() / 2];
}

std::string value_text(const std::string& reply, const char* member) {
  auto parsed = brackmoor::common::json::parse(std::string_view(reply).substr(0, reply.size() - 1));
  if (!parsed || !parsed->at("value").as_object().at("ok").as_bool()) std::abort();
  return std::string(parsed->at("value").at("value").at(member).as_string());
}

template <typename Work>
double micros_of(Work&& work) {
  const auto started = Clock::now();
  work();
  return std::chrono::duration<double, std::micro>(Clock::now() - started).count();
}

// The two sides alternate page by page, so that a busy machine slows both
// alike: the engine's page over its socket, then the reader in this process
// over its own copy of the workspace.
void BM_RemoteChatPage(benchmark::State& state) {
  namespace core = brackmoor::core;
  PageDataFolder data;
  PageDataFolder direct_data;
  brackmoor::bench::EngineBridge bridge(data.path);
  const std::uint16_t port = free_port();
  const bj::object configure{{"enabled", true}, {"lan", false}, {"address", ""}, {"port", port}};
  if (bridge.request("remote-configure", configure).find(R"("ok":true)") == std::string::npos) std::abort();
  const bj::object token_args{{"scopes", bj::array{"chats:read"}}, {"projectIds", bj::array{"p1"}}};
  const std::string token = value_text(bridge.request("remote-token", token_args), "token");
  const std::string request = "GET /api/v1/chats/" + std::string(kChat) + "?limit=50 HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port) + "\r\nAuthorization: Bearer " + token + "\r\n\r\n";

  brackmoor::common::async::Runtime runtime;
  core::CoreStartArgs args{.blocking_pool = &runtime.blocking_pool(),
                           .executor = runtime.executor(),
                           .data_dir = direct_data.path,
                           .app_version = "0.9.2",
                           .skills_dir = std::nullopt,
                           .allowance_waits_enabled = false};
  auto app = core::open_core(std::move(args), core::CoreServices{}).value();

  // The engine indexes the new chat for search after its start; the pages
  // are timed once that work is done, as a client's would be.
  wait_until_idle(bridge.pid());
  Connection connection(port);
  std::string body;
  for (int warm = 0; warm < 10; ++warm) {
    if (connection.exchange(request, body) != 200) std::abort();
  }
  const double before = rss_mib(bridge.pid());
  double largest = before;
  std::vector<double> engine_micros;
  std::vector<double> direct_micros;
  for (auto _ : state) {
    int status = 0;
    const double engine = micros_of([&] { status = connection.exchange(request, body); });
    if (status != 200) std::abort();
    std::optional<core::RemoteMessagePage> page;
    direct_micros.push_back(micros_of([&] { page = core::remote_chat_messages(*app, kChat, 0, 50); }));
    if (!page || page->messages.size() != 50) std::abort();
    state.SetIterationTime(engine / 1e6);
    engine_micros.push_back(engine);
    largest = std::max(largest, rss_mib(bridge.pid()));
  }
  state.counters["median_us"] = median_of(engine_micros);
  state.counters["direct_median_us"] = median_of(direct_micros);
  state.counters["rss_growth_mib"] = largest - before;
  state.counters["reply_bytes"] = static_cast<double>(body.size());
  app.reset();
}
BENCHMARK(BM_RemoteChatPage)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kPages);

}  // namespace

BENCHMARK_MAIN();
