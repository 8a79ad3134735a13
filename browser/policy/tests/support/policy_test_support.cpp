/*
 * Replaces time, name lookups and URL parsing with things a test controls or can compare against.
 * A test fills the table, starts work that sleeps on the clock or asks the table, then moves the
 * clock by hand to end the sleeps. Clock and table each guard their state with a mutex that is
 * released before a coroutine suspends. Reference origins come from a child node process, read
 * through a pipe.
 */
#include "browser/policy/tests/support/policy_test_support.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

extern char** environ;

namespace brackmoor::browser::testing {

std::chrono::steady_clock::time_point ManualPolicyClock::now() const {
  const std::lock_guard lock(mutex_);
  return now_;
}

common::async::Task<bool> ManualPolicyClock::sleep_quietly(std::chrono::steady_clock::duration duration) {
  const auto end = now() + duration;
  // Counted only after `end` is fixed: a test that sees the sleeper and then advances by the full
  // duration ends this sleep. Counted earlier, the advance could come first and push `end` further
  // out.
  ++sleepers_;
  bool ended = true;
  try {
    for (;;) {
      // Read before the time is checked, so an advance landing between the check and the wait is
      // not missed.
      const auto seen = moved_.generation();
      if (now() >= end) break;
      co_await moved_.wait_since(seen);
    }
  } catch (const boost::system::system_error&) {
    ended = false;
  }
  --sleepers_;
  co_return ended;
}

void ManualPolicyClock::advance(std::chrono::steady_clock::duration by) {
  {
    const std::lock_guard lock(mutex_);
    now_ += by;
  }
  moved_.notify_all();
}

void TableResolver::set(const std::string& host, ResolvedAddresses answer) {
  const std::lock_guard lock(mutex_);
  answers_[host] = std::move(answer);
}

void TableResolver::hang(const std::string& host) {
  const std::lock_guard lock(mutex_);
  // An entry without a value marks a name that hangs; a missing entry marks one the test did not
  // expect.
  answers_[host] = std::nullopt;
}

common::async::Task<ResolvedAddresses> TableResolver::resolve_host(std::string host) {
  std::optional<ResolvedAddresses> answer;
  bool known = false;
  {
    const std::lock_guard lock(mutex_);
    // Counted before the table is searched, so hanging and unexpected names count too.
    ++asked_[host];
    if (const auto found = answers_.find(host); found != answers_.end()) {
      known = true;
      answer = found->second;
    }
  }
  if (!known) {
    ADD_FAILURE() << "the resolver was asked for " << host << ", which the test did not expect";
    co_return std::unexpected(UrlPolicyError::ResolutionFailed);
  }
  if (!answer) {
    // Waits until the race that asked abandons it.
    common::async::Notifier never;
    co_await never.wait();
  }
  co_return std::move(*answer);
}

std::size_t TableResolver::asked(const std::string& host) const {
  const std::lock_guard lock(mutex_);
  const auto found = asked_.find(host);
  return found == asked_.end() ? 0 : found->second;
}

std::vector<IpAddress> addresses(std::initializer_list<const char*> texts) {
  std::vector<IpAddress> out;
  for (const char* text : texts) {
    const auto address = parse_ip_address(text);
    EXPECT_TRUE(address) << text;
    // A text that does not parse is left out, so the result can be shorter than the input.
    if (address) out.push_back(*address);
  }
  return out;
}

namespace {

// Prints, as one JSON array, the origin of each argument or null.
constexpr const char* kOriginsScript =
    "const texts = JSON.parse(process.argv[1]);"
    "process.stdout.write(JSON.stringify(texts.map((t) => { try { return new URL(t).origin; }"
    " catch { return null; } })));";

}  // namespace

std::vector<std::optional<std::string>> node_origins(const std::vector<std::string>& texts) {
  boost::json::array request;
  for (const auto& text : texts) request.emplace_back(boost::json::string(text));
  std::string program = "node";
  std::string flag = "-e";
  std::string script = kOriginsScript;
  std::string argument = boost::json::serialize(request);
  // These pointers reach into the four local strings, which must stay alive and unchanged until
  // the spawn returns.
  char* argv[] = {program.data(), flag.data(), script.data(), argument.data(), nullptr};
  int output[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes as its standard
  // output does not carry the flag.
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make a pipe for node";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "node", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  std::string out;
  std::array<char, 65536> chunk;
  // Ends at 0 bytes, which comes only when no write end is open, hence the parent closed its own
  // first. Draining before waitpid also keeps a child with more output than the pipe holds from
  // blocking forever.
  for (ssize_t got = 0; spawned == 0 && (got = ::read(output[0], chunk.data(), chunk.size())) > 0;) {
    out.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(output[0]);
  int status = 0;
  // The order matters: there is no child to wait for when the spawn failed, and `status` means
  // something only after waitpid succeeded.
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "node did not run (install the nodejs package): " << out;
    return {};
  }
  std::vector<std::optional<std::string>> origins;
  const boost::json::value answer = boost::json::parse(out);
  for (const auto& origin : answer.as_array()) {
    origins.push_back(origin.is_string() ? std::optional<std::string>(origin.as_string()) : std::nullopt);
  }
  EXPECT_EQ(origins.size(), texts.size());
  return origins;
}

}  // namespace brackmoor::browser::testing
