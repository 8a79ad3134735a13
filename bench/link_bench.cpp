// Throughput of the desktop link: lines go in through the reader, wait in
// the inbound queue, come back out as lines through the outgoing queue and
// the writer. The lines are notices, which wait for room in the inbound
// queue (requests would be answered busy instead), so the feeder is held to
// the pace of the link. Beside it, in the same rounds, a plain copy of the
// same bytes through two pipes, the physical limit on this machine.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 600
// bench-goal: 200-byte lines a second | BM_LinkBesidePlainCopy/200/100000:lines_per_s | BM_LinkBesidePlainCopy/200/100000:plain_copy_lines_per_s | >= 200000
// bench-goal: 16 MiB lines, MB/s beside a pipe copy | BM_LinkBesidePlainCopy/16777216/8:MB_per_s | BM_LinkBesidePlainCopy/16777216/8:plain_copy_MB_per_s | ratio >= 0.5
#include "common/async/runtime.h"
#include "common/async/timeouts.h"
#include "engine/link/desktop_link.h"
#include "engine/link/desktop_link_tasks.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace brackmoor;

// A line of exactly `size` bytes, line feed included, that the reader hands
// on as a notice: {"type":"cursor","id":N,"args":"xxxx…"}.
std::string notice_line(std::size_t size, std::uint64_t id) {
  std::string head = R"({"type":"cursor","id":)" + std::to_string(id) + R"(,"args":")";
  std::string tail = "\"}\n";
  std::string line = head;
  line.append(size - head.size() - tail.size(), 'x');
  line += tail;
  return line;
}

void feed(int fd, const std::string& line, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
}

std::size_t drain(int fd, std::size_t lines) {
  std::string buffer(1 << 20, '\0');
  std::size_t seen = 0, bytes = 0;
  while (seen < lines) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    bytes += static_cast<std::size_t>(n);
    for (ssize_t i = 0; i < n; ++i) seen += buffer[static_cast<std::size_t>(i)] == '\n';
  }
  return bytes;
}

void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
}

// Echoes every inbound notice back as an event line.
boost::asio::awaitable<void> echo(engine::DesktopLinkHandle& handle, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto item = co_await handle.inbound().pop();
    if (!item) co_return;
    // The answer shares the message's memory, as a handler that answers
    // with what it was given would; a copy into other memory is the
    // handler's cost, not the link's.
    engine::bj::object reply(item->message.storage());
    reply["type"] = "event";
    reply["id"] = item->message["id"];
    reply["value"] = std::move(item->message["args"]);
    item.reset();
    (void)co_await engine::send_desktop_message(handle.link, std::move(reply));
  }
}

using Clock = std::chrono::steady_clock;

// A link that lives through every round, as the engine's link lives
// through a session: what it keeps for large lines is warm after the
// first round.
class LinkUnderTest {
 public:
  explicit LinkUnderTest(common::async::Runtime& runtime) : runtime_(runtime) {
    make_pipe(in_);
    make_pipe(out_);
    handle_.emplace(engine::create_desktop_link(runtime.executor(), runtime.blocking_pool(), in_[0], out_[1]));
  }
  LinkUnderTest(const LinkUnderTest&) = delete;
  LinkUnderTest& operator=(const LinkUnderTest&) = delete;
  ~LinkUnderTest() {
    runtime_.block_on([this]() -> boost::asio::awaitable<void> { co_await handle_->close_and_join(); }());
    ::close(in_[1]);
    ::close(out_[0]);
  }

  // One round: `count` lines in, echoed, and out; seconds.
  double round(const std::string& line, std::size_t count) {
    const auto start = Clock::now();
    std::thread writer([&] { feed(in_[1], line, count); });
    std::size_t received = 0;
    std::thread reader([&] { received = drain(out_[0], count); });
    runtime_.block_on(echo(*handle_, count));
    writer.join();
    reader.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(received);
    return seconds;
  }

 private:
  common::async::Runtime& runtime_;
  int in_[2];
  int out_[2];
  std::optional<engine::DesktopLinkHandle> handle_;
};

// The same bytes through two pipes with one copying thread in the middle.
double plain_pipe_copy(const std::string& line, std::size_t count) {
  int in[2], out[2];
  make_pipe(in);
  make_pipe(out);
  const auto start = Clock::now();
  std::thread writer([&] {
    feed(in[1], line, count);
    ::close(in[1]);
  });
  std::thread middle([&] {
    std::string buffer(1 << 16, '\0');
    for (;;) {
      ssize_t n = ::read(in[0], buffer.data(), buffer.size());
      if (n <= 0) break;
      std::string_view rest(buffer.data(), static_cast<std::size_t>(n));
      while (!rest.empty()) {
        ssize_t w = ::write(out[1], rest.data(), rest.size());
        if (w <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(w));
      }
    }
    ::close(out[1]);
  });
  std::size_t received = drain(out[0], count);
  writer.join();
  middle.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(in[0]);
  ::close(out[0]);
  benchmark::DoNotOptimize(received);
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Each round times the plain pipe copy and then the link on the same
// lines; one line reports the medians, as lines and bytes a second, and
// the link's share of the plain copy's rate.
void BM_LinkBesidePlainCopy(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::size_t count = static_cast<std::size_t>(state.range(1));
  common::async::Runtime runtime;
  const std::string line = notice_line(size, 1);
  LinkUnderTest under_test(runtime);
  // One round each first, untimed: the steady state is what is measured.
  (void)plain_pipe_copy(line, count);
  (void)under_test.round(line, count);
  std::vector<double> link, plain;
  for (auto _ : state) {
    plain.push_back(plain_pipe_copy(line, count));
    const double seconds = under_test.round(line, count);
    link.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  const double link_median = median(link);
  const double plain_median = median(plain);
  const double lines = static_cast<double>(count);
  const double megabytes = static_cast<double>(count * size) / 1e6;
  state.counters["lines_per_s"] = lines / link_median;
  state.counters["MB_per_s"] = megabytes / link_median;
  state.counters["plain_copy_lines_per_s"] = lines / plain_median;
  state.counters["plain_copy_MB_per_s"] = megabytes / plain_median;
  state.counters["of_plain_copy"] = plain_median / link_median;
}

// Small lines: 200 bytes, 100,000 a round. Large lines: 16 MiB, 8 a round.
// Five rounds each; the figures are medians.
BENCHMARK(BM_LinkBesidePlainCopy)
    ->Args({200, 100'000})
    ->Args({16 << 20, 8})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
