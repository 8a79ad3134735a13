// A browser session's local proxy carrying plain HTTP, beside the same
// requests made straight to the origin in the same run:
//
//   BM_DirectBigGet / BM_ProxyBigGet      one 256 MiB GET by curl from a
//                                         python http.server origin, with and
//                                         without the proxy between them
//   BM_DirectSmallGets / BM_ProxySmallGets 1,000 sequential 1 KiB GETs, each
//                                         on a new connection, by a plain
//                                         blocking client here
//
// The proxy runs in this process on a run time of its own, as it runs in the
// engine; the origin and curl are the same programs on both sides, so the
// ratio is what the proxy adds. BM_ProxyBigGet also reports how far the
// process's resident memory rose above what it was before the transfers: the
// proxy streams a body, it never holds one.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 600
// bench-goal: 256 MiB GET through the proxy beside straight to the origin | BM_ProxyBigGet | BM_DirectBigGet | ratio <= 1.3
// bench-goal: resident memory growth during the proxied 256 MiB GETs, MiB | BM_ProxyBigGet:rss_growth_mib | - | <= 16
// bench-goal: 1,000 1 KiB GETs on new connections through the proxy beside straight | BM_ProxySmallGets | BM_DirectSmallGets | ratio <= 2
#include "browser/policy/system_resolver.h"
#include "browser/policy/url_policy.h"
#include "browser/proxy/local_proxy.h"
#include "common/async/runtime.h"
#include "common/async/timeouts.h"
#include "quiet_program.h"
#include "resident_memory.h"
#include "scratch_folder.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

using namespace brackmoor;
using bench::reset_peak;
using bench::status_kib;

constexpr std::size_t kBigBytes = 256u << 20;
constexpr std::size_t kSmallBytes = 1024;
constexpr int kSmallGets = 1000;

// Serves the scratch folder over HTTP/1.0 (one request a connection), quietly,
// and prints its port once it listens.
constexpr const char* kOriginScript = R"(
import functools, http.server, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=sys.argv[1]))
print(server.server_address[1], flush=True)
server.serve_forever()
)";

void write_file(const std::filesystem::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1u << 20, 'x');
  for (std::size_t written = 0; written < bytes; written += block.size()) {
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - written)));
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

/// The python origin over a scratch folder holding big.bin and small.bin.
class Origin {
 public:
  Origin() : folder_("browser-proxy-bench-") {
    write_file(folder_.path() / "big.bin", kBigBytes);
    write_file(folder_.path() / "small.bin", kSmallBytes);
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    std::vector<std::string> arguments{"/usr/bin/python3", "-c", kOriginScript, folder_.path().string()};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int started = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    if (started != 0) {
      ::close(pipe_ends[0]);
      throw std::runtime_error("cannot start python3");
    }
    std::string line;
    char c = 0;
    while (::read(pipe_ends[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(pipe_ends[0]);
    port_ = static_cast<std::uint16_t>(std::stoi(line));
  }
  ~Origin() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;

  std::uint16_t port() const { return port_; }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  bench::ScratchFolder folder_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

/// A proxy whose policy has the origin configured, on a run time of its own
/// with the engine's two io threads (engine/main.cpp).
class RunningProxy {
 public:
  explicit RunningProxy(const Origin& origin) {
    auto policy = std::make_shared<browser::UrlPolicy>(std::make_shared<browser::SystemResolver>());
    if (!policy->allow_configured_origin("http://" + origin.authority())) throw std::runtime_error("origin refused");
    auto started = browser::start_local_proxy(runtime_.make_strand(), policy);
    if (!started) throw std::runtime_error(started.error().text());
    handle_.emplace(std::move(*started));
  }
  ~RunningProxy() {
    runtime_.block_on([this]() -> common::async::Task<void> {
      auto closed = co_await common::async::with_timeout(browser::close_local_proxy(*handle_), std::chrono::seconds(5));
      (void)closed;
    }());
  }
  RunningProxy(const RunningProxy&) = delete;
  RunningProxy& operator=(const RunningProxy&) = delete;

  const browser::ProxyHandle& handle() const { return *handle_; }

 private:
  common::async::Runtime runtime_{common::async::RuntimeOptions{.io_threads = 2, .blocking_threads = 1}};
  std::optional<browser::ProxyHandle> handle_;
};

bool curl_get(std::vector<std::string> arguments) {
  std::vector<std::string> command{"curl", "--silent", "--fail", "--noproxy", "", "--output", "/dev/null"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return bench::run_program_quietly(std::move(command)) == 0;
}

void BM_DirectBigGet(benchmark::State& state) {
  Origin origin;
  const std::string url = "http://" + origin.authority() + "/big.bin";
  for (auto _ : state) {
    if (!curl_get({url})) {
      state.SkipWithError("the direct GET failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBytes));
}
BENCHMARK(BM_DirectBigGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ProxyBigGet(benchmark::State& state) {
  Origin origin;
  RunningProxy proxy(origin);
  const browser::ProxyCredentials& login = proxy.handle().credentials();
  const std::string url = "http://" + origin.authority() + "/big.bin";
  reset_peak();
  const long resident = status_kib("VmRSS");
  for (auto _ : state) {
    if (!curl_get({"--proxy", "http://" + proxy.handle().address(), "--proxy-user", login.username + ":" + login.password,
                   url})) {
      state.SkipWithError("the proxied GET failed");
      return;
    }
  }
  state.counters["rss_growth_mib"] = static_cast<double>(status_kib("VmHWM") - resident) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigBytes));
}
BENCHMARK(BM_ProxyBigGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

/// One GET on a new connection to 127.0.0.1:`port`: sends `request`, reads
/// the head and a body of its Content-Length; false when anything falls short.
bool get_once(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string received;
  std::size_t wanted = std::string::npos;
  char buffer[4096];
  while (ok && received.size() < wanted) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
    if (wanted == std::string::npos) {
      const std::size_t end = received.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (!received.starts_with("HTTP/1.") || received.compare(9, 3, "200") != 0) break;
      wanted = end + 4 + kSmallBytes;
    }
  }
  ::close(fd);
  return ok && received.size() == wanted;
}

void small_gets(benchmark::State& state, std::uint16_t port, const std::string& request) {
  for (auto _ : state) {
    for (int i = 0; i < kSmallGets; ++i) {
      if (!get_once(port, request)) {
        state.SkipWithError("a GET failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSmallGets));
}

void BM_DirectSmallGets(benchmark::State& state) {
  Origin origin;
  small_gets(state, origin.port(),
             "GET /small.bin HTTP/1.1\r\nHost: " + origin.authority() + "\r\nConnection: close\r\n\r\n");
}
BENCHMARK(BM_DirectSmallGets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ProxySmallGets(benchmark::State& state) {
  Origin origin;
  RunningProxy proxy(origin);
  small_gets(state, proxy.handle().port(),
             "GET http://" + origin.authority() + "/small.bin HTTP/1.1\r\nHost: " + origin.authority() +
                 "\r\nProxy-Authorization: " + proxy.handle().credentials().authorization +
                 "\r\nConnection: close\r\n\r\n");
}
BENCHMARK(BM_ProxySmallGets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
