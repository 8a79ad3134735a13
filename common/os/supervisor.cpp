// The supervisor is run from a sealed in-memory copy of its program, so
// every program that starts children (the engine, the shell, tests and
// benchmarks) has it without a file to install or find.
#include "common/os/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/os/adopted_orphans.h"
#include "common/os/files.h"

namespace brackmoor::common::os {

namespace detail {
// The supervisor program's bytes, written by the build (supervisor/embed.cmake).
extern const unsigned char kChildSupervisorImage[];
extern const std::size_t kChildSupervisorImageSize;
}  // namespace detail

namespace {

// MFD_EXEC: kernels since 6.3 may make in-memory files unrunnable unless asked.
constexpr unsigned kMemfdExec = 0x0010U;
constexpr char kProgramName[] = "brackmoor-child-supervisor";

struct Link {
  std::mutex mutex;
  pid_t owner = 0;  // the process that started the supervisor
  pid_t pid = 0;    // the supervisor, a child of the owner
  int socket = -1;  // this process's end
  bool unavailable = false;
  std::vector<pid_t> groups;
};

// Never destroyed: children may still end while the process exits.
Link& shared_link() {
  static Link* const link = new Link;
  return *link;
}

bool send_record(int socket, std::int32_t record) {
  for (;;) {
    if (::send(socket, &record, sizeof record, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof record)) return true;
    if (errno != EINTR) return false;
  }
}

// What the starting child needs, made before vfork().
struct SupervisorStart {
  int image;
  int null_fd;
  int socket;
  int report;
};

// The vfork child's side, in this process's memory until exec: system calls only.
[[noreturn]] void run_supervisor(const SupervisorStart& plan) {
  char name[] = "brackmoor-child-supervisor";
  char* const argv[] = {name, nullptr};
  char* const envp[] = {nullptr};
  char empty[] = "";
  // Its own session: no terminal's or group's signal reaches it.
  ::setsid();
  ::dup2(plan.socket, STDIN_FILENO);
  ::dup2(plan.null_fd, STDOUT_FILENO);
  ::dup2(plan.null_fd, STDERR_FILENO);
  // Nothing else of this process is kept, and no folder is held.
  ::syscall(SYS_close_range, STDERR_FILENO + 1U, ~0U, CLOSE_RANGE_CLOEXEC);
  (void)::chdir("/");
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::syscall(SYS_execveat, plan.image, empty, argv, envp, AT_EMPTY_PATH);
  const int error = errno;
  (void)::write(plan.report, &error, sizeof error);
  ::_exit(127);
}

UniqueFd program_image() {
  int fd = ::memfd_create(kProgramName, MFD_CLOEXEC | MFD_ALLOW_SEALING | kMemfdExec);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(kProgramName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  UniqueFd image(fd);
  if (!image) return {};
  const auto* bytes = detail::kChildSupervisorImage;
  std::size_t left = detail::kChildSupervisorImageSize;
  while (left > 0) {
    const ssize_t n = ::write(image.get(), bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
  (void)::fcntl(image.get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  return image;
}

// Starts a supervisor and hands it the current list; leaves the link
// without one when the system refuses.
void start_supervisor(Link& link) {
  UniqueFd image = program_image();
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  int pair[2];
  if (!image || !null_fd || ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    link.unavailable = true;
    return;
  }
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return;
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  if (!raise_above_stdio(image) || !raise_above_stdio(null_fd) || !raise_above_stdio(theirs) ||
      !raise_above_stdio(report_write)) {
    return;
  }
  const SupervisorStart plan{image.get(), null_fd.get(), theirs.get(), report_write.get()};

  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  // A child of this process without its death signal: it outlives this
  // process just long enough to end the groups, and is then adopted and
  // reaped by whoever adopts orphans. Listed as this process's own, so no
  // reaper of adopted orphans takes it.
  pid_t pid = -1;
  {
    OwnChildStart start;
    pid = ::vfork();
    if (pid == 0) run_supervisor(plan);
    if (pid > 0) start.add(pid);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) {
    link.unavailable = true;
    return;
  }
  report_write.reset();
  int error = 0;
  ssize_t got = 0;
  while ((got = ::read(report_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (got != 0) {
    reap_own_child(pid);
    link.unavailable = true;
    return;
  }
  link.pid = pid;
  link.owner = ::getpid();
  link.socket = ours.release();
  for (const pid_t group : link.groups) (void)send_record(link.socket, group);
}

// Under the lock: the socket of a running supervisor of this process.
int current_socket(Link& link) {
  if (link.owner != ::getpid()) {
    // Inherited through a fork: the supervisor and the list are the parent's.
    if (link.socket >= 0) ::close(link.socket);
    link.socket = -1;
    link.pid = 0;
    link.unavailable = false;
    link.groups.clear();
    link.owner = ::getpid();
  }
  if (link.socket >= 0) {
    pollfd state{link.socket, 0, 0};
    if (::poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLERR)) != 0) {
      // Ended by someone else: reaped (its end of the socket closed as it
      // exited), and a new one takes over the list.
      ::close(link.socket);
      link.socket = -1;
      if (link.pid > 0) reap_own_child(link.pid);
      link.pid = 0;
    }
  }
  if (link.socket < 0 && !link.unavailable) start_supervisor(link);
  return link.socket;
}

}  // namespace

UniqueFd supervisor_socket() {
  Link& link = shared_link();
  std::lock_guard lock(link.mutex);
  const int socket = current_socket(link);
  return UniqueFd(socket < 0 ? -1 : ::fcntl(socket, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

void tell_supervisor_from_child(int socket, pid_t group) {
  if (socket < 0) return;
  const std::int32_t record = group;
  (void)::send(socket, &record, sizeof record, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void supervise_group(pid_t group) {
  Link& link = shared_link();
  std::lock_guard lock(link.mutex);
  const int socket = current_socket(link);
  if (std::find(link.groups.begin(), link.groups.end(), group) == link.groups.end()) link.groups.push_back(group);
  if (socket >= 0) (void)send_record(socket, group);
}

void release_group(pid_t group) {
  Link& link = shared_link();
  std::lock_guard lock(link.mutex);
  if (link.owner != ::getpid()) return;
  std::erase(link.groups, group);
  if (link.socket >= 0) (void)send_record(link.socket, -group);
}

}  // namespace brackmoor::common::os
