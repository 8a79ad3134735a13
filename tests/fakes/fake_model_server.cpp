/*
 * Runs a scripted model server as a Python child process and reads back what it recorded. start()
 * writes the script into a scratch folder, spawns the child and waits for one JSON line on its
 * standard output that gives the address and port. From then on the record file is the only
 * channel back: requests() and violations() parse it afresh on each call. stop() ends the child
 * but keeps the folder, so the record stays readable until the state is destroyed. The coroutine
 * calls run on a private io_context that is driven only while a result is awaited.
 */
#include "tests/fakes/fake_model_server.h"

#include "common/async/timeouts.h"
#include "common/json/json.h"
#include "common/os/child.h"
#include "common/text/base64.h"
#include "common/text/text.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace brackmoor::testing {

namespace fake_model {

namespace bj = boost::json;
namespace os = common::os;

// Only guards against a hang: the server starts and stops in well under a second.
constexpr auto kStartBound = std::chrono::seconds(30);
constexpr auto kStopGrace = std::chrono::seconds(10);
constexpr auto kCertsBound = std::chrono::seconds(60);

std::filesystem::path fakes_dir() { return BRACKMOOR_FAKE_MODEL_DIR; }

// mkdtemp replaces the six X characters in place, so the pattern holds the real folder name
// afterwards. An empty TMPDIR counts as unset.
std::expected<std::filesystem::path, std::string> make_scratch_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/fake-model-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected("cannot make a scratch folder: " +
                           std::error_code(errno, std::generic_category()).message());
  }
  return std::filesystem::path(pattern);
}

// A file that cannot be opened reads as empty, so a record the server has not created yet simply
// has no entries.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads from `fd` up to the first line feed, within the bound; empty when
// the writer closed it first or the bound passed.
std::string read_line(int fd, std::chrono::steady_clock::duration bound) {
  // Fixed once, so output arriving in small pieces cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string line;
  char buffer[512];
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions: with 0.6 ms left the count is 0 and the wait ends. That also keeps
    // a negative timeout, which poll takes as no limit, from being passed.
    if (left.count() <= 0) return {};
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    // A signal interrupted the wait; the next round works out the remaining time again.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of file before a line feed: the unfinished line is discarded, as a partial ready line is
    // of no use.
    if (n <= 0) return {};
    line.append(buffer, static_cast<std::size_t>(n));
  }
  // Whatever was read after the first line feed is dropped along with the buffer.
  return line.substr(0, line.find('\n'));
}

std::string describe(const os::ExitStatus& status) {
  if (status.code) return "exit code " + std::to_string(*status.code);
  if (status.signal) return "signal " + std::to_string(*status.signal);
  return "unknown exit";
}

// Runs `task` on `io` from this (non-run-time) thread until it ends.
template <class T>
T run_on(boost::asio::io_context& io, common::async::Task<T> task) {
  // use_future carries the task's result, or its exception, out of the coroutine; get() hands over
  // either one.
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  // run() leaves the context stopped once its work is done. Without the restart, the next run_on
  // would return from run() at once and then block on a future that nothing completes.
  io.restart();
  return future.get();
}

// Ends the child's group (SIGTERM, SIGKILL after `grace`) and waits for it.
std::optional<os::ExitStatus> terminate(os::Child& child, boost::asio::io_context& io,
                                        std::chrono::milliseconds grace) {
  run_on(io, child.terminate_tree(grace));
  return child.try_wait();
}

// Waits for the child to exit by itself; ends it when `bound` passes first.
std::optional<os::ExitStatus> wait_for_exit(os::Child& child, boost::asio::io_context& io,
                                            std::chrono::steady_clock::duration bound) {
  auto status = run_on(io, common::async::with_timeout(child.wait(), bound));
  // An empty status means the bound passed. The child is ended without grace, and the empty status
  // is still returned, so the caller can tell a timeout from an exit.
  if (!status) terminate(child, io, std::chrono::milliseconds(0));
  return status;
}

// A missing member and invalid Base64 both give an empty string, so the caller cannot tell them
// from an empty body.
std::string bytes_member(const bj::object& entry, std::string_view key) {
  auto text = common::json::string_member(entry, key);
  if (!text) return {};
  auto bytes = common::text::base64_decode(*text);
  if (!bytes) return {};
  return std::string(bytes->begin(), bytes->end());
}

// Lenient on purpose of reading: a missing member leaves its field empty, and a header entry that
// is not a pair of strings is skipped. Headers keep their recorded order, repeated names included.
FakeRequest request_of(const bj::object& entry) {
  FakeRequest request;
  request.method = std::string(common::json::string_member(entry, "method").value_or(""));
  request.path = std::string(common::json::string_member(entry, "path").value_or(""));
  if (const auto* headers = entry.if_contains("headers"); headers != nullptr && headers->is_array()) {
    for (const auto& pair : headers->get_array()) {
      const auto* items = pair.if_array();
      if (items == nullptr || items->size() != 2 || !(*items)[0].is_string() || !(*items)[1].is_string()) continue;
      request.headers.emplace_back(std::string((*items)[0].get_string()), std::string((*items)[1].get_string()));
    }
  }
  request.head = bytes_member(entry, "headBase64");
  request.body = bytes_member(entry, "bodyBase64");
  if (const auto* step = entry.if_contains("step"); step != nullptr && step->is_int64()) {
    request.step = static_cast<std::size_t>(step->get_int64());
  }
  if (auto violation = common::json::string_member(entry, "violation")) request.violation = std::string(*violation);
  return request;
}

}  // namespace fake_model

namespace fm = fake_model;

// Compares names without regard to ASCII case, so "content-type" finds "Content-Type". With a
// repeated header the first value is returned; the others can be reached only through the headers
// list.
std::optional<std::string> FakeRequest::header(std::string_view name) const {
  const auto same = [name](std::string_view other) {
    if (other.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      // The cast matters for bytes above 127: where char is signed they would be negative, which
      // tolower does not accept.
      if (std::tolower(static_cast<unsigned char>(other[i])) != std::tolower(static_cast<unsigned char>(name[i]))) {
        return false;
      }
    }
    return true;
  };
  for (const auto& [key, value] : headers) {
    if (same(key)) return value;
  }
  return std::nullopt;
}

// Held through a pointer, so the io_context keeps its address when the server object is moved. The
// child is declared after the context it was spawned on and is therefore destroyed before it.
struct FakeModelServer::State {
  boost::asio::io_context io;
  std::optional<common::os::Child> child;
  std::filesystem::path folder;
  std::filesystem::path record;
  std::string base_url;
  std::uint16_t port = 0;
  bool fail_on_violations = true;

  // Also runs when start() returns early, which is how a failed start removes its folder. The
  // error_code form keeps a failed removal from throwing out of the destructor.
  ~State() {
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }

  // The record lines written so far, each a JSON object.
  std::vector<boost::json::object> entries() const {
    std::vector<boost::json::object> result;
    std::istringstream lines(fm::read_file(record));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      auto value = common::json::parse(line);
      // The server may be in the middle of writing its last line. Such a fragment does not parse
      // and is left out; a later call reads it once it is complete.
      if (value && value->is_object()) result.push_back(std::move(value->get_object()));
    }
    return result;
  }
};

std::expected<FakeModelServer, std::string> FakeModelServer::start(const boost::json::value& script,
                                                                   FakeServerOptions options) {
  auto folder = fm::make_scratch_dir();
  if (!folder) return std::unexpected(folder.error());
  auto state = std::make_unique<State>();
  // Stored straight away, so each error return below also removes the folder.
  state->folder = *folder;
  state->record = *folder / "record.jsonl";
  state->fail_on_violations = options.fail_on_violations;
  const auto script_path = *folder / "script.json";
  {
    std::ofstream out(script_path, std::ios::binary);
    out << common::json::to_string(script);
    // Flushed and checked before the child is spawned, since the child is given this path to read.
    // The enclosing block closes the file as well.
    if (!out.flush()) return std::unexpected("cannot write the script");
  }

  common::os::SpawnOptions spawn;
  spawn.program = BRACKMOOR_PYTHON;
  spawn.args = {(fm::fakes_dir() / "fake_model_server.py").string(),
                "--script",
                script_path.string(),
                "--record",
                state->record.string(),
                "--ready-file",
                (*folder / "ready.json").string()};
  if (options.tls_dir) {
    spawn.args.insert(spawn.args.end(), {"--tls", options.tls_dir->string(), "--cert", options.certificate});
  }
  spawn.stdout_mode = common::os::Stdio::Pipe;
  spawn.stderr_mode = common::os::Stdio::Inherit;  // its violations show in the test's output
  auto child = common::os::Child::spawn(state->io.get_executor(), spawn);
  if (!child) return std::unexpected("cannot start " + spawn.program + ": " + child.error().message());
  state->child.emplace(std::move(*child));

  auto out = state->child->take_stdout();
  const std::string line = fm::read_line(out->native_handle(), fm::kStartBound);
  out->close();
  auto ready = common::json::parse(line);
  // Null when the line is empty, is not JSON or is not an object; url and port are then empty too,
  // so the single check below covers each kind of failed start. The pointer refers into ready,
  // which must stay alive until the values are copied.
  const auto* info = ready && ready->is_object() ? &ready->get_object() : nullptr;
  const auto url = info != nullptr ? common::json::string_member(*info, "baseUrl") : std::nullopt;
  const auto* port = info != nullptr ? info->if_contains("port") : nullptr;
  if (!url || port == nullptr || !port->is_int64()) {
    // No grace here: the child never reported itself ready. Its exit status goes into the error
    // text, to tell a crash from a silent hang.
    auto status = fm::terminate(*state->child, state->io, std::chrono::milliseconds(0));
    state->child.reset();
    return std::unexpected("the fake model server did not start (" +
                           (status ? fm::describe(*status) : std::string("no exit status")) + ")");
  }
  state->base_url = std::string(*url);
  state->port = static_cast<std::uint16_t>(port->get_int64());
  return FakeModelServer(std::move(state));
}

FakeModelServer::FakeModelServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
FakeModelServer::FakeModelServer(FakeModelServer&& other) noexcept = default;
FakeModelServer& FakeModelServer::operator=(FakeModelServer&& other) noexcept = default;

// A moved-from server has no state and nothing to do. The child is stopped first, so the record no
// longer grows when the violations are read; the folder goes last, with the state.
FakeModelServer::~FakeModelServer() {
  if (!state_) return;
  stop();
  if (state_->fail_on_violations) {
    for (const auto& violation : violations()) ADD_FAILURE() << "fake model server: " << violation;
  }
}

const std::string& FakeModelServer::base_url() const { return state_->base_url; }

std::uint16_t FakeModelServer::port() const { return state_->port; }

// Entries without a method are not requests and are skipped. Called while the server runs, this is
// a snapshot that may lack a request still being recorded.
std::vector<FakeRequest> FakeModelServer::requests() const {
  std::vector<FakeRequest> result;
  for (const auto& entry : state_->entries()) {
    if (entry.contains("method")) result.push_back(fm::request_of(entry));
  }
  return result;
}

// Takes the text from any entry that has one, so a violation noted on a request shows up here and
// in that request as well.
std::vector<std::string> FakeModelServer::violations() const {
  std::vector<std::string> result;
  for (const auto& entry : state_->entries()) {
    if (auto text = common::json::string_member(entry, "violation")) result.emplace_back(*text);
  }
  return result;
}

// Can be called again: the child is reset after the first stop, so a test may stop early and the
// destructor then does nothing more here. An end by SIGKILL or a nonzero exit code fails the test.
void FakeModelServer::stop() {
  if (!state_ || !state_->child) return;
  auto status = fm::terminate(*state_->child, state_->io, fm::kStopGrace);
  state_->child.reset();
  if (!status || !status->success()) {
    ADD_FAILURE() << "fake model server ended with " << (status ? fm::describe(*status) : std::string("no status"));
  }
}

// Blocks until the script has exited, with a context of its own that no running server shares. A
// script that outlasts the bound is ended and reported as "no status".
std::expected<void, std::string> make_test_certs(const std::filesystem::path& dir) {
  boost::asio::io_context io;
  common::os::SpawnOptions spawn;
  spawn.program = BRACKMOOR_PYTHON;
  spawn.args = {(fm::fakes_dir() / "make_test_certs.py").string(), dir.string()};
  spawn.stderr_mode = common::os::Stdio::Inherit;
  auto child = common::os::Child::spawn(io.get_executor(), spawn);
  if (!child) return std::unexpected("cannot start " + spawn.program + ": " + child.error().message());
  auto status = fm::wait_for_exit(*child, io, fm::kCertsBound);
  if (!status || !status->success()) {
    return std::unexpected("make_test_certs.py failed (" + (status ? fm::describe(*status) : std::string("no status")) +
                           ")");
  }
  return {};
}

// The process id in the folder name keeps test programs running at the same time apart; within one
// process, two live objects need different names.
TrustedTestCertificates::TrustedTestCertificates(std::string_view name)
    : dir_(std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()))) {
  std::filesystem::create_directories(dir_);
  if (auto made = make_test_certs(dir_); !made) {
    // A constructor that throws gets no destructor call, so the folder has to be removed here.
    std::filesystem::remove_all(dir_);
    throw std::runtime_error(made.error());
  }
  ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
}

TrustedTestCertificates::~TrustedTestCertificates() {
  ::unsetenv("SSL_CERT_FILE");
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// JSON text must be UTF-8, so other bytes travel as Base64. The two bytes of "é" sent together go
// under "data"; either one alone goes under "base64". A zero delay is left out.
boost::json::object fake_chunk(std::string_view bytes, std::uint32_t delay_ms) {
  boost::json::object chunk;
  if (common::text::is_valid_utf8(bytes)) {
    chunk["data"] = bytes;
  } else {
    chunk["base64"] = common::text::base64_encode(bytes);
  }
  if (delay_ms != 0) chunk["delayMs"] = delay_ms;
  return chunk;
}

// Cuts the bytes at the given sizes and puts the remainder into one last chunk: 10 bytes with
// sizes 3 and 4 give chunks of 3, 4 and 3. A size beyond the end takes what is left, and a size of
// 0 adds no chunk.
boost::json::array fake_chunks(std::string_view bytes, std::span<const std::size_t> sizes) {
  boost::json::array chunks;
  for (std::size_t size : sizes) {
    if (bytes.empty()) break;
    const auto piece = bytes.substr(0, size);
    if (!piece.empty()) chunks.emplace_back(fake_chunk(piece));
    bytes.remove_prefix(piece.size());
  }
  if (!bytes.empty()) chunks.emplace_back(fake_chunk(bytes));
  return chunks;
}

// Splits inside multi-byte characters too, which lets a test check that a reader joins them again.
boost::json::array fake_byte_chunks(std::string_view bytes) {
  boost::json::array chunks;
  for (std::size_t i = 0; i < bytes.size(); ++i) chunks.emplace_back(fake_chunk(bytes.substr(i, 1)));
  return chunks;
}

}  // namespace brackmoor::testing
