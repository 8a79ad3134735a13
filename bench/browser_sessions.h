// What the browser benchmarks share: Debian's Chromium through the tests'
// wrapper (tests/browser/chromium-test.sh, which adds --no-sandbox as root),
// launched in this process as the engine launches a browser session's
// browser, and bench/devtools_pipe_peer.py, the plain program over the same
// wrapper, arguments and pipe that they are timed beside. The page
// benchmarks add the page automation's attachment, a loopback origin
// serving tests/browser/pages/ that the session's policy admits, and the
// plain program kept running for rounds on its own page of that origin.
#pragma once

#include "browser-controller/launch/browser_executable.h"
#include "browser-controller/launch/browser_shutdown.h"
#include "browser-controller/launch/browser_spawner.h"
#include "browser-controller/launch/launch_browser.h"
#include "browser-controller/launch/page_attachment.h"
#include "browser-controller/launch/profile_root.h"
#include "browser-controller/pages/controller_pages.h"
#include "browser-controller/pages/controller_state.h"
#include "browser-controller/pages/page_attach.h"
#include "browser-controller/pages/page_scripts.h"
#include "browser-controller/pages/result_records.h"
#include "browser/policy/system_resolver.h"
#include "browser/policy/url_policy.h"
#include "browser/proxy/local_proxy.h"
#include "common/async/offload.h"
#include "common/async/runtime.h"
#include "common/async/strand.h"
#include "common/text/ids.h"
#include "scratch_folder.h"
#include "spawned_engine.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::bench {

/// The browser both sides start, behind the wrapper.
inline constexpr const char* kInstalledChromium = "/usr/bin/chromium";

/// Whether Debian's Chromium is installed; when not, `state` is skipped
/// with a message saying so.
inline bool chromium_installed(benchmark::State& state) {
  if (::access(kInstalledChromium, X_OK) == 0) return true;
  state.SkipWithError("/usr/bin/chromium is not installed (apt-get install chromium): no browser to time");
  return false;
}

/// The wrapper both sides start, in the source tree beside the build.
inline std::string chromium_wrapper() { return beside_program("../../tests/browser/chromium-test.sh"); }

/// A launched controller, or why there is none.
using LaunchedBrowser = std::expected<browser::BrowserController, std::string>;

/// The engine's side: a run time with the engine's threads (engine/main.cpp),
/// the spawner's long-lived thread, one shared name resolver (as the
/// engine's browser unit holds one) and the launch with `attachment`,
/// without page automation unless it is the page automation's.
class EngineBrowsers {
 public:
  explicit EngineBrowsers(
      std::unique_ptr<browser::PageAttachment> attachment = std::make_unique<browser::NoPageAttachment>())
      : attachment_(std::move(attachment)) {
    // As the engine is: a browser that went away is a failed write, and
    // what outlives a browser's leader comes back here to be reaped.
    ::signal(SIGPIPE, SIG_IGN);
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  EngineBrowsers(const EngineBrowsers&) = delete;
  EngineBrowsers& operator=(const EngineBrowsers&) = delete;

  /// One launch with `data` as the data folder, as the engine makes it: the
  /// executable looked up with the wrapper as the configured one, the
  /// profile root opened (made when missing) on the blocking pool, a fresh
  /// policy (admitting the configured origins `admitted`) and its proxy on a
  /// strand of its own, then launch_browser on the strand block_on made for
  /// it, which nothing else runs on.
  LaunchedBrowser launch(const std::filesystem::path& data, std::vector<std::string> admitted = {}) {
    return runtime_.block_on(launch_in(data, std::move(admitted)));
  }

  /// close_browser_session on `controller`; its failure text, or empty.
  std::string close(browser::BrowserController controller) {
    browser::ShutdownResult closed = runtime_.block_on(browser::close_browser_session(std::move(controller)));
    return closed ? std::string() : closed.error().text();
  }

  common::async::Runtime& runtime() { return runtime_; }

 private:
  common::async::Task<LaunchedBrowser> launch_in(std::filesystem::path data, std::vector<std::string> admitted) {
    auto executable = browser::find_browser_executable(chromium_wrapper());
    if (!executable) co_return std::unexpected(executable.error().text());
    auto open_root = [path = data / browser::kBrowserSessionsRoot] {
      return browser::open_private_profile_root(path, true);
    };
    auto root = co_await common::async::offload(runtime_.blocking_pool(), std::move(open_root));
    if (!root) co_return std::unexpected(root.error().text());

    std::shared_ptr<browser::UrlPolicy> policy = browser::new_browser_policy(resolver_);
    for (const std::string& origin : admitted) {
      if (auto allowed = policy->allow_configured_origin(origin); !allowed) {
        co_return std::unexpected(origin + ": " + std::string(browser::fmt_url_policy_error(allowed.error())));
      }
    }
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    auto proxy = browser::start_local_proxy(common::async::fresh_strand(executor), std::move(policy));
    if (!proxy) co_return std::unexpected(proxy.error().text());

    // Each argument by name: g++ 12 destroys a temporary in an awaited call twice.
    browser::BrowserLaunchServices services{
        .spawner = spawner_, .blocking_pool = runtime_.blocking_pool(), .attachment = *attachment_};
    common::async::CancellationToken cancel;
    browser::BrowserLaunchOptions options;
    auto launched =
        co_await browser::launch_browser(services, std::move(*executable), *root, std::move(*proxy), cancel, options);
    if (!launched) co_return std::unexpected(launched.error().text());
    co_return std::move(*launched);
  }

  common::async::Runtime runtime_{common::async::RuntimeOptions{.io_threads = 2,
                                                                .blocking_threads = 0,
                                                                .blocking_threads_at_start = 2}};
  browser::BrowserSpawner spawner_;
  std::shared_ptr<browser::SystemResolver> resolver_ = std::make_shared<browser::SystemResolver>();
  std::unique_ptr<browser::PageAttachment> attachment_;
};

/// The launch's arguments after the pipe, the profile folder and the proxy:
/// its fixed switches (browser_arguments() names those three first).
inline std::vector<std::string> fixed_browser_switches() {
  std::vector<std::string> all = browser::browser_arguments("", "");
  return {all.begin() + 3, all.end()};
}

/// A program started from here: its standard output a pipe to here, its
/// standard input one from here or /dev/null, its standard error this
/// program's. Dropping it closes both pipes and waits for its exit.
class PipedChild {
 public:
  /// Starts `arguments` (the first a path); started() says whether it ran.
  PipedChild(std::vector<std::string> arguments, bool with_input) {
    int from_child[2];
    int to_child[2] = {-1, -1};
    if (::pipe2(from_child, O_CLOEXEC) != 0) return;
    if (with_input && ::pipe2(to_child, O_CLOEXEC) != 0) {
      ::close(from_child[0]);
      ::close(from_child[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (with_input) {
      posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(from_child[1]);
    if (with_input) ::close(to_child[0]);
    output_ = from_child[0];
    input_ = to_child[1];
    if (spawned != 0) pid_ = -1;
  }
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  ~PipedChild() { (void)wait(); }

  bool started() const { return pid_ > 0; }

  /// Writes `line` and a newline to its standard input; false when that failed.
  bool write_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    for (std::string_view rest = text; !rest.empty();) {
      const ssize_t wrote = input_ < 0 ? -1 : ::write(input_, rest.data(), rest.size());
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
  }

  /// Ends its standard input.
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  /// The next line of its standard output without its newline; nullopt at
  /// the output's end.
  std::optional<std::string> read_line() {
    for (;;) {
      if (const std::size_t end = buffered_.find('\n'); end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return line;
      }
      char buffer[4096];
      const ssize_t got = output_ < 0 ? 0 : ::read(output_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      buffered_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  /// Sends `signal` to it while it runs.
  void signal(int signal) const {
    if (pid_ > 0) ::kill(pid_, signal);
  }

  /// Ends its input, reads its output to the end and waits for its exit:
  /// whether it exited with status 0 (false when it never started).
  bool wait() {
    close_input();
    while (read_line()) {
    }
    if (output_ >= 0) ::close(output_);
    output_ = -1;
    if (pid_ <= 0) return false;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
};

/// The nanoseconds of a peer's "elapsed_ns N" line; nullopt for any other line.
inline std::optional<double> elapsed_ns_of(const std::optional<std::string>& line) {
  constexpr std::string_view kLabel = "elapsed_ns ";
  if (!line || !line->starts_with(kLabel)) return std::nullopt;
  return std::stod(line->substr(kLabel.size()));
}

/// bench/devtools_pipe_peer.py in `mode` with the wrapper, the data folder
/// `data`, `more` and the launch's fixed switches, its messages going to
/// this program's standard error. With `rounds` its standard input is a
/// pipe from here, each line of which asks it for one round.
class PipePeer {
 public:
  PipePeer(const std::string& mode, const std::filesystem::path& data, const std::vector<std::string>& more,
           bool rounds)
      : child_(arguments(mode, data, more), rounds) {}

  bool started() const { return child_.started(); }

  /// One round: its nanoseconds, or nullopt when the peer failed.
  std::optional<double> round() {
    if (!child_.write_line("round")) return std::nullopt;
    return elapsed_ns_of(child_.read_line());
  }

  /// The peer's one "elapsed_ns N" line after its input ended; nullopt
  /// when it failed.
  std::optional<double> last_elapsed_ns() {
    child_.close_input();
    const std::optional<double> elapsed = elapsed_ns_of(child_.read_line());
    if (!child_.wait()) return std::nullopt;
    return elapsed;
  }

  /// Ends its input and waits: whether it closed its browser and exited
  /// cleanly.
  bool finish() { return child_.wait(); }

 private:
  static std::vector<std::string> arguments(const std::string& mode, const std::filesystem::path& data,
                                            const std::vector<std::string>& more) {
    std::vector<std::string> all{"/usr/bin/python3", beside_program("../../bench/devtools_pipe_peer.py"), mode,
                                 chromium_wrapper(), data.string()};
    all.insert(all.end(), more.begin(), more.end());
    all.push_back("--");
    const std::vector<std::string> switches = fixed_browser_switches();
    all.insert(all.end(), switches.begin(), switches.end());
    return all;
  }

  PipedChild child_;
};

/// Runs bench/devtools_pipe_peer.py in `mode` with the wrapper, the data
/// folder `data`, `more` and the launch's fixed switches, its messages going
/// to this program's standard error: the nanoseconds it reports for its
/// timed part, or nullopt when it failed.
inline std::optional<double> pipe_peer_elapsed_ns(const std::string& mode, const std::filesystem::path& data,
                                                  std::vector<std::string> more = {}) {
  PipePeer peer(mode, data, more, false);
  if (!peer.started()) return std::nullopt;
  return peer.last_elapsed_ns();
}

/// tests/browser/pages/origin_server.py on 127.0.0.1 at a port of its own,
/// serving the test pages (and the bench-*.html pages beside them), its
/// request log in `log`. Dropping it ends it.
class LoopbackOrigin {
 public:
  explicit LoopbackOrigin(const std::filesystem::path& log)
      : child_({"/usr/bin/python3", beside_program("../../tests/browser/pages/origin_server.py"), log.string()},
               false) {
    const std::optional<std::string> port = child_.read_line();
    if (port && !port->empty() && port->find_first_not_of("0123456789") == std::string::npos) port_ = *port;
  }
  LoopbackOrigin(const LoopbackOrigin&) = delete;
  LoopbackOrigin& operator=(const LoopbackOrigin&) = delete;
  ~LoopbackOrigin() { child_.signal(SIGTERM); }

  /// Whether it printed its port.
  bool listening() const { return !port_.empty(); }
  /// "http://127.0.0.1:<port>".
  std::string origin() const { return "http://127.0.0.1:" + port_; }

 private:
  PipedChild child_;
  std::string port_;
};

/// The median of `values` (not empty).
inline double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

/// The page benchmarks' two sides on the same page of one loopback origin:
/// a controller launched in this process with the page automation behind a
/// proxy whose policy admits the origin, the page opened with open_page
/// (selected), and bench/devtools_pipe_peer.py in an observe or click mode
/// on a browser of its own, given the scripts as the controller builds them
/// and kept running for rounds. Each side has a data folder of its own.
class PageSides {
 public:
  /// Both sides on `path` of the origin with the peer in `mode`; ready()
  /// or failure() says how that went.
  PageSides(const std::string& path, const std::string& mode)
      : origin_(folder_.path() / "origin.log"), engine_(std::make_unique<browser::PageAutomationAttachment>()) {
    if (!origin_.listening()) {
      failure_ = "the loopback origin did not start";
      return;
    }
    const std::string url = origin_.origin() + path;
    std::filesystem::create_directory(folder_.path() / "engine");
    std::filesystem::create_directory(folder_.path() / "peer");
    LaunchedBrowser launched = engine_.launch(folder_.path() / "engine", {origin_.origin()});
    if (!launched) {
      failure_ = "the launch failed: " + launched.error();
      return;
    }
    controller_.emplace(std::move(*launched));
    std::expected<std::string, browser::BrowserControllerError> opened =
        engine_.runtime().block_on(browser::open_page(*controller_, url, {}));
    if (!opened) {
      failure_ = "open_page failed: " + opened.error().text();
      return;
    }
    page_id_ = std::move(*opened);
    const std::filesystem::path scripts = folder_.path() / "peer-scripts.json";
    if (!write_peer_scripts(scripts)) {
      failure_ = "the peer's scripts could not be written";
      return;
    }
    peer_ = std::make_unique<PipePeer>(mode, folder_.path() / "peer", std::vector<std::string>{url, scripts.string()},
                                       true);
    if (!peer_->started()) failure_ = "bench/devtools_pipe_peer.py did not start";
  }
  PageSides(const PageSides&) = delete;
  PageSides& operator=(const PageSides&) = delete;
  ~PageSides() { (void)close(); }

  /// Empty when both sides are ready, else why not.
  const std::string& failure() const { return failure_; }
  bool ready() const { return failure_.empty(); }

  browser::BrowserController& controller() { return *controller_; }
  common::async::Runtime& runtime() { return engine_.runtime(); }
  /// The controller's page, selected.
  const std::string& page_id() const { return page_id_; }
  PipePeer& peer() { return *peer_; }

  /// The untimed rounds of each side, then the timed ones.
  static constexpr int kWarmRounds = 3;
  static constexpr int kRounds = 20;

  /// The rounds: kWarmRounds of each side, untimed, then kRounds of each,
  /// alternating, the side that goes first changing each round. `ours` is
  /// called with the controller and gives a task for one round of this
  /// side: its seconds, or its failure's text; the peer's round is one line
  /// to it. Their medians become the counters "median_ms" and
  /// "plain_median_ms"; false, with `state` skipped, when a round failed.
  template <class OurRound>
  bool alternate_rounds(benchmark::State& state, OurRound ours) {
    std::vector<double> our_ms;
    std::vector<double> plain_ms;
    for (int round = 0; round < kWarmRounds + kRounds; ++round) {
      std::optional<double> peer_ns;
      std::expected<double, std::string> our_s = std::unexpected(std::string());
      if (round % 2 == 0) {
        our_s = runtime().block_on(ours(controller()));
        peer_ns = peer().round();
      } else {
        peer_ns = peer().round();
        our_s = runtime().block_on(ours(controller()));
      }
      if (!our_s) {
        state.SkipWithError(our_s.error().c_str());
        return false;
      }
      if (!peer_ns) {
        state.SkipWithError("a round of bench/devtools_pipe_peer.py failed");
        return false;
      }
      if (round < kWarmRounds) continue;
      our_ms.push_back(*our_s * 1e3);
      plain_ms.push_back(*peer_ns / 1e6);
    }
    state.counters["median_ms"] = median_of(our_ms);
    state.counters["plain_median_ms"] = median_of(plain_ms);
    state.counters["rounds"] = kRounds;
    return true;
  }

  /// The value of `expression` in the controller's page, as a number; nullopt
  /// when it is none.
  std::optional<double> page_number(const std::string& expression) {
    return runtime().block_on(number_in_page(*controller_, page_id_, expression));
  }

  /// Ends the peer (its browser closed) and closes the controller's
  /// session: empty, or what failed.
  std::string close() {
    std::string failed;
    if (peer_ && !peer_->finish()) failed = "bench/devtools_pipe_peer.py failed";
    peer_.reset();
    if (controller_) {
      if (std::string closed = engine_.close(std::move(*controller_)); !closed.empty()) {
        failed += (failed.empty() ? "" : "; ") + ("the close failed: " + closed);
      }
      controller_.reset();
    }
    return failed;
  }

  /// What the peer's scripts are built with: its page id and the
  /// observation revision, and the text its action script holds where its
  /// configuration goes.
  static constexpr std::uint64_t kPeerRevision = 1;
  static constexpr std::string_view kActionConfigMarker = "__bench_action_config__";

 private:
  /// The peer's scripts file (devtools_pipe_peer.py's SCRIPTS): the
  /// observation script with a fresh page id, revision 1 and 100 fresh
  /// references, the action script for the same page with the marker for
  /// its configuration, and the elements the page's observation holds.
  bool write_peer_scripts(const std::filesystem::path& file) const {
    browser::ObservationConfig config{
        .page_id = common::text::new_uuid_v4(), .revision = kPeerRevision, .references = {}};
    for (std::size_t made = 0; made < browser::kObservationReferenceCount; ++made) {
      config.references.push_back(common::text::new_uuid_v4());
    }
    const std::string key = browser::page_state_key(config.page_id);
    boost::json::object scripts;
    scripts["page_id"] = config.page_id;
    scripts["revision"] = config.revision;
    scripts["elements"] = config.references.size();
    scripts["observation"] = browser::build_observation_script(browser::observation_config_json(config), key);
    scripts["action"] = browser::build_action_script(kActionConfigMarker, key);
    scripts["action_config_marker"] = kActionConfigMarker;
    std::ofstream out(file, std::ios::binary);
    out << boost::json::serialize(scripts);
    return static_cast<bool>(out.flush());
  }

  static common::async::Task<std::optional<double>> number_in_page(browser::BrowserController& controller,
                                                                   std::string page_id, std::string expression) {
    common::async::CancellationToken token;
    std::optional<browser::DevToolsSession> page;
    {
      std::expected<browser::ControllerStateGuard, browser::BrowserControllerError> guard =
          co_await browser::lock_controller_state(controller, token);
      if (!guard) co_return std::nullopt;
      if (browser::PageEntry* entry = browser::find_page_entry(**guard, page_id)) page = entry->page;
    }
    if (!page) co_return std::nullopt;
    browser::DevToolsResult evaluated = co_await page->evaluate(std::move(expression));
    if (!evaluated || !evaluated->is_object()) co_return std::nullopt;
    const boost::json::value* result = evaluated->as_object().if_contains("result");
    const boost::json::value* value =
        result != nullptr && result->is_object() ? result->as_object().if_contains("value") : nullptr;
    if (value == nullptr || !value->is_number()) co_return std::nullopt;
    co_return value->to_number<double>();
  }

  ScratchFolder folder_{"page-bench-"};
  LoopbackOrigin origin_;
  EngineBrowsers engine_;
  std::optional<browser::BrowserController> controller_;
  std::string page_id_;
  std::unique_ptr<PipePeer> peer_;
  std::string failure_;
};

}  // namespace brackmoor::bench
