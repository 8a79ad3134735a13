// Child processes through vfork and exec. Everything the child needs is
// built before vfork(); between vfork() and exec() the child only makes
// async-signal-safe system calls and writes nothing but its own stack, since
// it runs in the parent's memory while the parent's thread waits. vfork
// copies no page tables, which keeps a start cheap however large the engine
// has grown.
#include "common/os/child.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "common/errors/internal_failure.h"
#include "common/os/adopted_orphans.h"
#include "common/os/files.h"
#include "common/supervision/exec_search.h"
#include "common/supervision/protocol.h"
#include "common/os/supervisor.h"

namespace brackmoor::common::os {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// How long a look at a supervised child's status waits for the
// supervisor's report once the leader has exited.
constexpr auto kSupervisorReportBound = std::chrono::seconds(1);

// glibc 2.36 does not name it yet; the kernel has had it since 5.4.
constexpr auto kPidfdId = static_cast<idtype_t>(3);

// glibc 2.36's <sys/pidfd.h> lacks C++ linkage, so the call goes direct.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::error_code from_boost(const boost::system::error_code& error) {
  if (error == asio::error::operation_aborted) {
    return std::make_error_code(std::errc::operation_canceled);
  }
  return error_of(error.value());
}

// The errors of an exec that say this system will not run the supervisor
// from memory at all (a file system or policy that refuses it, no
// execveat); any other (no memory, too many files) fails one start only.
bool is_refusal_to_run(int error) {
  return error == EACCES || error == EPERM || error == ENOEXEC || error == ENOSYS;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

ExitStatus status_from(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus{info.si_status, std::nullopt};
  return ExitStatus{std::nullopt, info.si_status};  // CLD_KILLED or CLD_DUMPED
}

// Everything the child uses after fork(), prepared while allocation is safe.
struct LaunchPlan {
  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;
  std::vector<std::string> candidates_text;
  std::string working_directory;
  bool change_directory = false;
  bool searching = false;  // a bare name looked up in PATH

  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<const char*> candidates;
  std::array<int, 3> stdio_source{-1, -1, -1};  // -1: inherit this process's stream
  std::vector<int> extra_source;  // placed at extra_target[i], in that order
  std::vector<int> extra_target;
  std::vector<int> kept;  // open across exec above 2, ascending: the extras and report_fd
  int report_fd = -1;
  int terminal_fd = -1;  // the controlling terminal to take, -1 for none
  pid_t parent_pid = 0;

  // Through a supervisor: its program, and what it is started with.
  int program_fd = -1;  // -1: the child is started directly
  std::array<std::string, 4> supervisor_argv_text;
  std::array<char*, 5> supervisor_argv{};
  std::array<int, 3> supervisor_fds{-1, -1, -1};  // its link, the report pipe and the plan
};

std::expected<std::vector<std::string>, std::error_code> build_environment(
    const SpawnOptions& options) {
  std::vector<std::string> entries;
  if (options.inherit_environment) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      entries.emplace_back(*entry);
    }
  }
  for (const auto& name : options.remove_environment) {
    std::erase_if(entries, [&](const std::string& entry) { return name_of(entry) == name; });
  }
  for (const auto& [name, value] : options.set_environment) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return std::unexpected(error_of(EINVAL));
    }
    std::string entry = name + "=" + value;
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const std::string& e) { return name_of(e) == name; });
    if (same != entries.end()) {
      *same = std::move(entry);
    } else {
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

// A bare name is searched in the absolute PATH entries only: an empty or
// relative entry would make the working directory part of the search.
std::expected<std::vector<std::string>, std::error_code> exec_candidates(
    const std::string& program, const std::vector<std::string>& environment) {
  if (program.empty() || has_nul(program)) return std::unexpected(error_of(EINVAL));
  if (program.find('/') != std::string::npos) return std::vector<std::string>{program};

  std::string_view search;
  bool found = false;
  for (const auto& entry : environment) {
    if (name_of(entry) == "PATH" && entry.size() > 4) {
      search = std::string_view(entry).substr(5);
      found = true;
      break;
    }
  }
  if (!found) {
    const char* own = std::getenv("PATH");
    if (own != nullptr) search = own;
  }
  std::vector<std::string> candidates;
  while (true) {
    auto colon = search.find(':');
    std::string_view dir = search.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += program;
      candidates.push_back(std::move(candidate));
    }
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  if (candidates.empty()) return std::unexpected(error_of(ENOENT));
  return candidates;
}

// The lowest number an end handed to the child may have: above the standard
// streams and above every extra pipe's number. EINVAL for a number of 0..2
// or one asked for twice.
std::expected<int, std::error_code> placement_floor(const std::vector<ExtraPipe>& extras) {
  int floor = STDERR_FILENO + 1;
  for (std::size_t i = 0; i < extras.size(); ++i) {
    const int fd = extras[i].child_fd;
    if (fd <= STDERR_FILENO) return std::unexpected(error_of(EINVAL));
    for (std::size_t j = 0; j < i; ++j) {
      if (extras[j].child_fd == fd) return std::unexpected(error_of(EINVAL));
    }
    floor = std::max(floor, fd + 1);
  }
  return floor;
}

// Moves `fd` to a number at or above `floor`, still close-on-exec.
std::expected<void, std::error_code> raise_to(UniqueFd& fd, int floor) {
  if (fd.get() >= floor) return {};
  const int raised = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, floor);
  if (raised < 0) return std::unexpected(last_error());
  fd.reset(raised);
  return {};
}

// A pipe for the child: its end raised to `floor`, the parent's end
// non-blocking; both close-on-exec.
std::expected<void, std::error_code> open_pipe(bool child_reads, int floor, UniqueFd& child_end,
                                               UniqueFd& parent_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  child_end.reset(child_reads ? fds[0] : fds[1]);
  parent_end.reset(child_reads ? fds[1] : fds[0]);
  if (auto raised = raise_to(child_end, floor); !raised) return std::unexpected(raised.error());
  int flags = ::fcntl(parent_end.get(), F_GETFL);
  if (flags < 0 || ::fcntl(parent_end.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

// ---- The child side: async-signal-safe calls only from here to exec. ----

[[noreturn]] void report_and_exit(int report_fd, int error) {
  const char* bytes = reinterpret_cast<const char*>(&error);
  std::size_t left = sizeof error;
  while (left > 0) {
    ssize_t n = ::write(report_fd, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
  ::_exit(127);
}

bool parse_fd(const char* name, int& fd) {
  if (*name == '\0') return false;
  int value = 0;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
    value = value * 10 + (*name - '0');
  }
  fd = value;
  return true;
}

bool is_kept(const std::vector<int>& kept, int fd) {
  for (int each : kept) {
    if (each == fd) return true;
  }
  return false;
}

// Closes every descriptor above 2 but those in `kept` (ascending).
void close_inherited(const std::vector<int>& kept) {
  unsigned first = STDERR_FILENO + 1;
  bool closed = true;
  for (int fd : kept) {
    const auto keep = static_cast<unsigned>(fd);
    if (keep > first && ::close_range(first, keep - 1, 0) != 0) {
      closed = false;
      break;
    }
    first = keep + 1;
  }
  if (closed && ::close_range(first, ~0U, 0) == 0) return;

  // Kernels before 5.9: walk /proc/self/fd, or every possible number without /proc.
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) char buffer[4096];
    for (;;) {
      ssize_t n = ::getdents64(dir, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t offset = 0; offset < n;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
        offset += entry->d_reclen;
        int fd = -1;
        if (parse_fd(entry->d_name, fd) && fd > STDERR_FILENO && !is_kept(kept, fd) && fd != dir) {
          ::close(fd);
        }
      }
    }
    ::close(dir);
    return;
  }
  struct rlimit limit {};
  rlim_t last = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    last = limit.rlim_cur;
  }
  for (rlim_t fd = STDERR_FILENO + 1; fd < last; ++fd) {
    if (!is_kept(kept, static_cast<int>(fd))) ::close(static_cast<int>(fd));
  }
}

// Signals are blocked (the parent blocked them around fork), so no handler
// of the parent runs here; ignored signals would survive exec.
void default_signals() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
  }
}

// The child's streams and extra pipes at their numbers, nothing else of
// this process open but `plan.kept`, and its working directory.
void place_descriptors(const LaunchPlan& plan) {
  for (int target = 0; target < 3; ++target) {
    int source = plan.stdio_source[static_cast<std::size_t>(target)];
    if (source >= 0) {
      if (::dup2(source, target) < 0) report_and_exit(plan.report_fd, errno);
    } else {
      int flags = ::fcntl(target, F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC) != 0) ::fcntl(target, F_SETFD, flags & ~FD_CLOEXEC);
    }
  }
  // Every source sits above every target, so no placement overwrites one
  // still to be placed; dup2 leaves the placed copy open across exec.
  for (std::size_t i = 0; i < plan.extra_source.size(); ++i) {
    if (::dup2(plan.extra_source[i], plan.extra_target[i]) < 0) report_and_exit(plan.report_fd, errno);
  }
  close_inherited(plan.kept);

  if (plan.change_directory && ::chdir(plan.working_directory.c_str()) != 0) {
    report_and_exit(plan.report_fd, errno);
  }
}

// Started through its supervisor, which takes its session, its terminal
// and its program from here; the supervisor's own start failing is told
// apart from the child's.
[[noreturn]] void run_supervisor(const LaunchPlan& plan) {
  default_signals();
  place_descriptors(plan);
  // Its own three stay open across exec; the program's image closes with it.
  for (const int fd : plan.supervisor_fds) {
    if (::fcntl(fd, F_SETFD, 0) != 0) report_and_exit(plan.report_fd, errno);
  }
  // A group of its own, so that a signal to this process's group (a kill
  // of the whole engine) leaves it to end what is below it.
  if (::setpgid(0, 0) != 0) report_and_exit(plan.report_fd, errno);
  char empty[] = "";
  char* const no_environment[] = {nullptr};
  ::syscall(SYS_execveat, plan.program_fd, empty, plan.supervisor_argv.data(), no_environment, AT_EMPTY_PATH);
  report_and_exit(plan.report_fd, supervision::kSupervisorRefused | errno);
}

[[noreturn]] void run_child(const LaunchPlan& plan) {
  default_signals();
  // Session and group before exec: once spawn() returns, the group exists.
  if (::setsid() < 0) report_and_exit(plan.report_fd, errno);
  // The new session has no controlling terminal yet: this one becomes it,
  // and the group its foreground.
  if (plan.terminal_fd >= 0 && ::ioctl(plan.terminal_fd, TIOCSCTTY, 0) != 0) {
    report_and_exit(plan.report_fd, errno);
  }
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(plan.report_fd, errno);
  // The parent may have died before the request above took effect.
  if (::getppid() != plan.parent_pid) ::_exit(127);
  place_descriptors(plan);

  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  report_and_exit(plan.report_fd, supervision::exec_first(plan.candidates.data(), plan.candidates.size(),
                                                         plan.searching, plan.argv.data(), plan.envp.data()));
}

}  // namespace

// ---- The parent side. ----

struct Child::State {
  State(const asio::any_io_executor& executor, pid_t child_pid)
      : pid(child_pid), pidfd(executor) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // A leader still unreaped keeps its pid, and so the group id, from reuse:
  // the group can be killed safely right up to the reap. Its supervisor
  // keeps it unreaped until the link closes, and then ends everything else
  // the child started.
  ~State() {
    if (pid <= 0) return;
    if (supervisor > 0) {
      // The supervisor kills the group itself once the link closes: it
      // holds the leader, so the group id is surely still the child's.
      boost::system::error_code ignored;
      pidfd.close(ignored);
      reap_own_child(supervisor);
      return;
    }
    if (reaped) return;
    ::kill(-pid, SIGKILL);
    reap_own_child(pid);
  }

  // The group, and through the supervisor every process the child started
  // outside it. With a supervisor the group is signalled by it alone: it
  // holds the leader unreaped, so the group id names the child's group for
  // as long as the link is there, whereas a supervisor ended from outside
  // leaves the leader to a reaper of orphans and its pid free for reuse.
  // With the link gone nothing is sent.
  void signal_tree(int signal) {
    if (reaped) return;
    if (supervisor <= 0) {
      ::kill(-pid, signal);
      return;
    }
    const supervision::Record record{supervision::kSignal, signal};
    (void)::send(pidfd.native_handle(), &record, sizeof record, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  std::optional<ExitStatus> peek() {
    if (status) return status;
    return supervisor > 0 ? peek_supervised() : peek_direct();
  }

  // The status without reaping (WNOWAIT), so the group can still be signalled.
  std::optional<ExitStatus> peek_direct() {
    siginfo_t info{};
    while (::waitid(kPidfdId, static_cast<id_t>(pidfd.native_handle()), &info,
                    WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      // ECHILD: reaped outside this type (SIGCHLD ignored, or a waitpid(-1)).
      reaped = true;
      forget_own_child(pid);
      status = ExitStatus{};
      return status;
    }
    if (info.si_pid == 0) return std::nullopt;
    status = status_from(info);
    return status;
  }

  // The status the supervisor reported. Once the leader has exited it comes
  // at once, so it is waited for then: a caller that saw the exit finds it.
  std::optional<ExitStatus> peek_supervised() {
    const int link = pidfd.native_handle();
    pollfd exited{leader_exit.get(), POLLIN, 0};
    while (leader_exit && ::poll(&exited, 1, 0) < 0 && errno == EINTR) {
    }
    const bool waiting = (exited.revents & POLLIN) != 0;
    // Callers may hold their locks: a supervisor that does not report
    // within the bound (stopped, starved) leaves the status not known yet,
    // and the link's next record tells it.
    const auto deadline = std::chrono::steady_clock::now() + kSupervisorReportBound;
    for (;;) {
      if (waiting) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd readable{link, POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return std::nullopt;
      }
      supervision::Record record{};
      const ssize_t got = ::recv(link, &record, sizeof record, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
      if (got <= 0) {
        // The supervisor was ended by someone else; its death signal took
        // the leader with it, and the group id is no longer held.
        reaped = true;
        status = ExitStatus{};
        return status;
      }
      if (got != sizeof record) continue;
      if (record.kind == supervision::kExitedCode) status = ExitStatus{record.value, std::nullopt};
      if (record.kind == supervision::kKilledBy) status = ExitStatus{std::nullopt, record.value};
      if (status) return status;
    }
  }

  // Ends with the status, or with the error of the wait on the pidfd or the
  // link (operation_aborted when cancelled).
  asio::awaitable<std::expected<ExitStatus, boost::system::error_code>> wait_exit() {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      if (auto known = peek()) co_return *known;
      auto [error] = co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                               asio::as_tuple(asio::use_awaitable));
      if (error) co_return std::unexpected(error);
    }
  }

  pid_t pid;
  // The leader's pidfd, or with a supervisor the link to it.
  Pipe pidfd;
  pid_t supervisor = 0;  // 0: the leader is this process's own child
  UniqueFd leader_exit;  // with a supervisor: readable once the leader has exited
  std::optional<ExitStatus> status;
  bool reaped = false;
  std::array<std::optional<Pipe>, 3> pipes;
  std::vector<std::pair<int, std::optional<Pipe>>> extra_pipes;  // by the child's number
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&& other) noexcept = default;
Child& Child::operator=(Child&& other) noexcept = default;
Child::~Child() = default;

std::expected<Child, std::error_code> Child::spawn(const asio::any_io_executor& executor,
                                                   const SpawnOptions& options) {
  LaunchPlan plan;
  plan.argv_text.push_back(options.program);
  for (const auto& arg : options.args) {
    if (has_nul(arg)) return std::unexpected(error_of(EINVAL));
    plan.argv_text.push_back(arg);
  }
  auto environment = build_environment(options);
  if (!environment) return std::unexpected(environment.error());
  plan.env_text = std::move(*environment);
  auto candidates = exec_candidates(options.program, plan.env_text);
  if (!candidates) return std::unexpected(candidates.error());
  plan.candidates_text = std::move(*candidates);
  plan.searching = options.program.find('/') == std::string::npos;
  if (options.working_directory && !options.working_directory->empty()) {
    plan.working_directory = options.working_directory->string();
    if (has_nul(plan.working_directory)) return std::unexpected(error_of(EINVAL));
    plan.change_directory = true;
  }
  for (auto& text : plan.argv_text) plan.argv.push_back(text.data());
  plan.argv.push_back(nullptr);
  for (auto& text : plan.env_text) plan.envp.push_back(text.data());
  plan.envp.push_back(nullptr);
  for (const auto& text : plan.candidates_text) plan.candidates.push_back(text.c_str());

  // Descriptors: what the child receives is raised above every number it
  // places something at, so placing one never overwrites another still to
  // be placed.
  auto floor = placement_floor(options.extra_pipes);
  if (!floor) return std::unexpected(floor.error());
  const bool on_terminal = options.terminal.has_value();
  const std::array<Stdio, 3> modes =
      on_terminal ? std::array<Stdio, 3>{Stdio::Inherit, Stdio::Inherit, Stdio::Inherit}
                  : std::array<Stdio, 3>{options.stdin_mode, options.stdout_mode, options.stderr_mode};
  // The caller's terminal, copied above the floor like every end the child
  // places; the copy goes when the start is over.
  UniqueFd terminal_fd;
  if (on_terminal) {
    const int copied = ::fcntl(*options.terminal, F_DUPFD_CLOEXEC, *floor);
    if (copied < 0) return std::unexpected(last_error());
    terminal_fd.reset(copied);
    plan.terminal_fd = copied;
    plan.stdio_source = {copied, copied, copied};
  }
  UniqueFd null_fd;
  std::array<UniqueFd, 3> child_ends;
  std::array<UniqueFd, 3> parent_ends;
  for (std::size_t i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Null && !null_fd) {
      int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (fd < 0) return std::unexpected(last_error());
      null_fd.reset(fd);
      if (auto raised = raise_to(null_fd, *floor); !raised) return std::unexpected(raised.error());
    }
    if (modes[i] == Stdio::Pipe) {
      if (auto opened = open_pipe(i == 0, *floor, child_ends[i], parent_ends[i]); !opened) {
        return std::unexpected(opened.error());
      }
    }
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Null) plan.stdio_source[i] = null_fd.get();
    if (modes[i] == Stdio::Pipe) plan.stdio_source[i] = child_ends[i].get();
  }
  std::vector<UniqueFd> extra_child_ends(options.extra_pipes.size());
  std::vector<UniqueFd> extra_parent_ends(options.extra_pipes.size());
  for (std::size_t i = 0; i < options.extra_pipes.size(); ++i) {
    const ExtraPipe& extra = options.extra_pipes[i];
    if (auto opened = open_pipe(extra.direction == PipeDirection::ChildReads, *floor, extra_child_ends[i],
                                extra_parent_ends[i]);
        !opened) {
      return std::unexpected(opened.error());
    }
    plan.extra_source.push_back(extra_child_ends[i].get());
    plan.extra_target.push_back(extra.child_fd);
    plan.kept.push_back(extra.child_fd);
  }
  std::sort(plan.kept.begin(), plan.kept.end());

  // Closed on exec: end of file tells the parent the program is running; four
  // bytes carry the errno of a failure before that.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(last_error());
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  if (auto raised = raise_to(report_write, *floor); !raised) {
    return std::unexpected(raised.error());
  }
  plan.report_fd = report_write.get();
  plan.kept.push_back(plan.report_fd);  // above every extra number: still ascending
  plan.parent_pid = ::getpid();

  // Through a supervisor when the system runs one: the child's parent, the
  // subreaper of all it starts, and the end of all of it once the link
  // closes. Its link and the plan stay open into it beside the report pipe.
  UniqueFd link;
  UniqueFd supervisor_end;
  UniqueFd plan_file;
  UniqueFd program_copy;
  int program_fd = supervisor_program();
  if (program_fd >= 0 && program_fd < *floor) {
    // Below an extra pipe's number: a copy above them all.
    program_copy.reset(::fcntl(program_fd, F_DUPFD_CLOEXEC, *floor));
    if (!program_copy) return std::unexpected(last_error());
    program_fd = program_copy.get();
  }
  if (program_fd >= 0) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(last_error());
    link.reset(pair[0]);
    supervisor_end.reset(pair[1]);
    plan_file = supervisor_plan(SupervisedStart{plan.argv_text, plan.env_text, plan.candidates_text, plan.searching,
                                                on_terminal});
    if (!plan_file) return std::unexpected(last_error());
    if (auto raised = raise_to(supervisor_end, *floor); !raised) return std::unexpected(raised.error());
    if (auto raised = raise_to(plan_file, *floor); !raised) return std::unexpected(raised.error());
    plan.program_fd = program_fd;
    plan.supervisor_argv_text = {"brackmoor-child-supervisor", std::to_string(supervisor_end.get()),
                                 std::to_string(plan.report_fd), std::to_string(plan_file.get())};
    for (std::size_t i = 0; i < plan.supervisor_argv_text.size(); ++i) {
      plan.supervisor_argv[i] = plan.supervisor_argv_text[i].data();
    }
    plan.supervisor_fds = {supervisor_end.get(), plan.report_fd, plan_file.get()};
    plan.kept.push_back(supervisor_end.get());
    plan.kept.push_back(plan_file.get());
    plan.kept.push_back(program_fd);
    std::sort(plan.kept.begin(), plan.kept.end());
  }

  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = -1;
  int fork_error = 0;
  {
    // Listed before any reaper of adopted orphans can see it.
    OwnChildStart start;
    pid = ::vfork();
    if (pid == 0) {
      if (plan.program_fd >= 0) run_supervisor(plan);
      run_child(plan);
    }
    fork_error = errno;
    if (pid > 0) start.add(pid);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(error_of(fork_error));

  report_write.reset();
  null_fd.reset();
  terminal_fd.reset();
  for (auto& end : child_ends) end.reset();
  extra_child_ends.clear();
  supervisor_end.reset();
  plan_file.reset();

  int child_error = 0;
  std::size_t got = 0;
  while (got < sizeof child_error) {
    ssize_t n = ::read(report_read.get(), reinterpret_cast<char*>(&child_error) + got,
                       sizeof child_error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof child_error && link && (child_error & supervision::kSupervisorRefused) != 0) {
    reap_own_child(pid);
    const int exec_error = child_error & ~supervision::kSupervisorRefused;
    if (!is_refusal_to_run(exec_error)) return std::unexpected(error_of(exec_error));
    // Running a program from memory is refused here: this and every later
    // child starts without a supervisor.
    supervisor_refused();
    return spawn(executor, options);
  }
  if (got > 0) {
    link.reset();  // a supervisor ends what it started, and itself
    reap_own_child(pid);
    return std::unexpected(error_of(got == sizeof child_error ? child_error : EIO));
  }
  pid_t supervisor = 0;
  if (link) {
    // Sent before its copy of the report pipe closed.
    supervision::Record started{};
    ssize_t n = 0;
    while ((n = ::recv(link.get(), &started, sizeof started, MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    if (n != sizeof started || started.kind != supervision::kStarted || started.value <= 0) {
      link.reset();
      reap_own_child(pid);
      return std::unexpected(error_of(EIO));
    }
    supervisor = pid;
    pid = started.value;
  }

  // From here the state owns the child: any failure below kills and reaps it.
  auto state = std::make_unique<State>(executor, pid);
  boost::system::error_code assign_error;
  if (supervisor > 0) {
    state->supervisor = supervisor;
    state->leader_exit.reset(open_pidfd(pid));
    if (!state->leader_exit) {
      state->reaped = true;  // the pid may already be someone else's
      state->pidfd.assign(link.release(), assign_error);
      return std::unexpected(last_error());
    }
    int flags = ::fcntl(link.get(), F_GETFL);
    if (flags < 0 || ::fcntl(link.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      state->pidfd.assign(link.release(), assign_error);
      return std::unexpected(last_error());
    }
    state->pidfd.assign(link.get(), assign_error);
    if (assign_error) {
      state->supervisor = 0;
      state->reaped = true;
      link.reset();
      reap_own_child(supervisor);
      return std::unexpected(from_boost(assign_error));
    }
    link.release();
  } else {
    int pidfd = open_pidfd(pid);
    if (pidfd < 0) return std::unexpected(last_error());
    state->pidfd.assign(pidfd, assign_error);
    if (assign_error) {
      ::close(pidfd);
      return std::unexpected(from_boost(assign_error));
    }
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (!parent_ends[i]) continue;
    Pipe pipe(executor);
    pipe.assign(parent_ends[i].get(), assign_error);
    if (assign_error) return std::unexpected(from_boost(assign_error));
    parent_ends[i].release();
    state->pipes[i].emplace(std::move(pipe));
  }
  for (std::size_t i = 0; i < extra_parent_ends.size(); ++i) {
    Pipe pipe(executor);
    pipe.assign(extra_parent_ends[i].get(), assign_error);
    if (assign_error) return std::unexpected(from_boost(assign_error));
    extra_parent_ends[i].release();
    state->extra_pipes.emplace_back(options.extra_pipes[i].child_fd, std::move(pipe));
  }
  return Child(std::move(state));
}

pid_t Child::id() const { return state_ ? state_->pid : -1; }

std::optional<Child::Pipe> Child::take_stdin() {
  if (!state_) return std::nullopt;
  auto pipe = std::move(state_->pipes[0]);
  state_->pipes[0].reset();
  return pipe;
}

std::optional<Child::Pipe> Child::take_stdout() {
  if (!state_) return std::nullopt;
  auto pipe = std::move(state_->pipes[1]);
  state_->pipes[1].reset();
  return pipe;
}

std::optional<Child::Pipe> Child::take_stderr() {
  if (!state_) return std::nullopt;
  auto pipe = std::move(state_->pipes[2]);
  state_->pipes[2].reset();
  return pipe;
}

std::optional<Child::Pipe> Child::take_pipe(int child_fd) {
  if (!state_) return std::nullopt;
  for (auto& [fd, pipe] : state_->extra_pipes) {
    if (fd != child_fd) continue;
    auto taken = std::move(pipe);
    pipe.reset();
    return taken;
  }
  return std::nullopt;
}

async::Task<ExitStatus> Child::wait() {
  if (!state_) fail_internal("wait on a moved-from Child");
  auto status = co_await state_->wait_exit();
  if (!status) throw boost::system::system_error(status.error());
  co_return *status;
}

std::optional<ExitStatus> Child::try_wait() {
  if (!state_) return std::nullopt;
  return state_->peek();
}

void Child::kill_tree(int signal) {
  if (state_) state_->signal_tree(signal);
}

async::Task<void> Child::terminate_tree(std::chrono::milliseconds grace) {
  co_await asio::this_coro::throw_if_cancelled(false);
  State* state = state_.get();
  if (state == nullptr || state->reaped) co_return;
  state->signal_tree(SIGTERM);
  if (!state->peek()) {
    asio::steady_timer timer(state->pidfd.get_executor(), grace);
    co_await (state->wait_exit() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  // The leader is not reaped yet, so the group id is still this child's.
  state->signal_tree(SIGKILL);
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  auto status = co_await state->wait_exit();
  if (!status) throw boost::system::system_error(status.error());
}

}  // namespace brackmoor::common::os
