/*
 * Gives the engine's tests their plumbing: pipes that play the shell, a link whose outgoing queue
 * the test drains itself, and a temporary log read back as JSON records. The log is set up by
 * whichever call first needs its path, and constructing a LogWatch is enough to do so. A LogWatch
 * keeps just a byte offset and reads the file again on each query, so a test creates it before the
 * action whose records it wants. Failures and timeouts of these helpers mostly surface as
 * exceptions.
 */
#include "engine/tests/support/engine_test_support.h"

#include "common/json/json.h"
#include "engine/link/engine_log.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <system_error>

namespace brackmoor::engine::testing {

std::vector<std::string> keys_of(const boost::json::object& record) {
  // Boost.JSON objects iterate in insertion order, so a parsed record yields its keys as its line
  // wrote them.
  std::vector<std::string> keys;
  for (const auto& member : record) keys.emplace_back(member.key());
  return keys;
}

namespace {

// A size that can't be read, such as that of a file not there yet, counts as 0, so a watch then
// starts at the beginning.
std::size_t current_log_size() {
  std::error_code error;
  auto size = std::filesystem::file_size(log_file(), error);
  return error ? 0 : static_cast<std::size_t>(size);
}

}  // namespace

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

std::string outcome_text(const Result<core::HostActionOutcome>& outcome) {
  if (!outcome) return "error " + outcome.error().debug();
  return "value " + common::json::to_string(outcome->value);
}

Printed printed_by(int (*print)(std::FILE*)) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  if (out == nullptr) return {.code = -1, .text = {}};
  Printed printed;
  printed.code = print(out);
  // The stream sets `buffer` and `size` reliably only on a flush or close, so the close must
  // precede the copy. The buffer is then ours to free.
  std::fclose(out);
  printed.text.assign(buffer, size);
  std::free(buffer);
  return printed;
}

bj::value parse_line(std::string_view line) {
  auto parsed = common::json::parse(line);
  if (!parsed) throw std::runtime_error("not one JSON value: " + std::string(line.substr(0, 200)));
  return std::move(*parsed);
}

HeldLink::HeldLink() {
  auto [sender, receiver] = async::make_bounded_queue<OutgoingFrame>(kOutgoingFrames);
  link = std::make_shared<DesktopLink>(std::move(sender));
  frames.emplace(std::move(receiver));
}

std::vector<std::string> HeldLink::take_lines() {
  std::vector<std::string> lines;
  while (auto frame = frames->try_pop()) {
    seal_frame(*frame);
    // The parts are string views, so `view` is declared outside the loop to live until the whole
    // line is joined.
    std::shared_ptr<const PendingView::Text> view;
    std::string line;
    for (std::string_view part : frame_parts(*frame, view)) line += part;
    lines.push_back(std::move(line));
  }
  return lines;
}

ShellPeer::ShellPeer() {
  ignore_sigpipe();
  int to_engine[2];
  int from_engine[2];
  // Close-on-exec keeps programs started by the test from inheriting an end; an inherited write
  // end would hold back the reader's end of input.
  if (::pipe2(to_engine, O_CLOEXEC) != 0 || ::pipe2(from_engine, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  engine_input_ = to_engine[0];
  to_engine_ = to_engine[1];
  from_engine_ = from_engine[0];
  engine_output_ = from_engine[1];
}

ShellPeer::~ShellPeer() {
  for (int fd : {engine_input_, engine_output_, to_engine_, from_engine_}) {
    if (fd >= 0) ::close(fd);
  }
}

// A pipe may accept part of the data: if 4 of 10 bytes go through, the loop goes on with the other
// 6. The EPIPE branch is reachable because the constructor ignored SIGPIPE.
bool ShellPeer::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(to_engine_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) return false;
    if (n <= 0) throw std::runtime_error("write to the engine failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ShellPeer::send(const bj::object& message) { return send_raw(common::json::to_string(message) + "\n"); }

std::optional<std::string> ShellPeer::read_line() {
  // One deadline covers the whole call, so chunks that trickle in without a line feed don't extend
  // it.
  const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
  for (;;) {
    auto feed = buffer_.find('\n');
    if (feed != std::string::npos) {
      // Bytes after the line feed stay for the next call: "a\nb" returns "a\n" and keeps "b".
      std::string line = buffer_.substr(0, feed + 1);
      buffer_.erase(0, feed + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{from_engine_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
      throw std::runtime_error("no line from the engine in time");
    }
    char chunk[65536];
    ssize_t n = ::read(from_engine_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("read from the engine failed");
    // End of output needs every write end closed. Until take_engine_output is called, this object
    // holds one itself and the read can't get here.
    if (n == 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

bj::value ShellPeer::read_message() {
  auto line = read_line();
  if (!line) throw std::runtime_error("the engine's output ended");
  return parse_line(*line);
}

// Leaving -1 behind makes the destructor skip the descriptor, whose number may by then belong to
// another file.
void ShellPeer::close_input() { ::close(std::exchange(to_engine_, -1)); }

void ShellPeer::close_output() { ::close(std::exchange(from_engine_, -1)); }

const std::filesystem::path& log_profile() {
  struct Profile {
    Profile() {
      std::string pattern = (std::filesystem::temp_directory_path() / "engine-tests-XXXXXX").string();
      // mkdtemp replaces the X's inside `pattern` itself, so the path is taken from it afterwards.
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      path = pattern;
      init_engine_log(path, kLogVersionText);
    }
    ~Profile() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
  };
  // A function-local static is built once, on the first call, even when threads race, and
  // destroyed at normal exit.
  static Profile profile;
  return profile.path;
}

std::filesystem::path log_file() { return log_profile() / "logs" / "agent-service.log"; }

LogWatch::LogWatch() : offset_(current_log_size()) {}

std::vector<bj::object> LogWatch::records() const {
  std::ifstream in(log_file(), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file set aside meanwhile was replaced by a fresh one.
  std::size_t from = text.size() >= offset_ ? offset_ : 0;
  std::vector<bj::object> out;
  std::size_t start = from;
  while (start < text.size()) {
    std::size_t feed = text.find('\n', start);
    // A last line without its line feed may still be being written, so it is left for a later
    // call, which reads from the same offset again.
    if (feed == std::string::npos) break;
    out.push_back(parse_line(std::string_view(text).substr(start, feed + 1 - start)).as_object());
    start = feed + 1;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> LogWatch::events() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& record : records()) {
    out.emplace_back(std::string(common::json::string_member(record, "event").value_or("")),
                     std::string(common::json::string_member(record, "reason").value_or("")));
  }
  return out;
}

// Both texts must match exactly. As events() turns an absent reason into "", an empty `reason`
// counts the records without one.
std::size_t LogWatch::count(std::string_view event, std::string_view reason) const {
  std::size_t n = 0;
  for (const auto& [e, r] : events()) n += (e == event && r == reason) ? 1 : 0;
  return n;
}

}  // namespace brackmoor::engine::testing
