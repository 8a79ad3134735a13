// A child's supervisor: the parent of one child and of everything that
// child ever starts. It is a child subreaper, so a descendant whose parent
// exits (a double fork, `setsid cmd &`, a daemon) comes back to it rather
// than to the process that started it, and a session or group of its own
// takes nothing out of its reach. When its starter closes the link (the
// Child was destroyed, or the starter died, a SIGKILL included) it ends
// every process below it with SIGKILL, reaps them all and exits, within a
// bound: what a SIGKILL cannot reach (another user's process) or does not
// end by then is left to the next subreaper above.
//
// It starts the child itself with vfork and exec, from the plan its starter
// prepared (protocol.h), reports the child's pid and later its exit status
// over the link, and keeps the ended child unreaped until its own end, so
// the child's pid, which is also its group id, names no one else while its
// starter may still signal the group. The program uses the C library only,
// so it starts in a fraction of a millisecond; it is built into the library
// that starts it (common/os/supervisor.cpp) and never lies on disk.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstdio>
#include <cstring>

// Beside it: this program is built on its own.
#include "common/supervision/exec_search.h"
#include "common/supervision/protocol.h"

namespace {

namespace sv = brackmoor::common::os::supervision;

// The starter's thread that started this one has ended: it comes as this
// signal (PR_SET_PDEATHSIG), told apart from a stray one by its sender, and
// ends the child alone, as a death signal of its own would; the rest goes
// when the starter lets go.
constexpr int kDeathSignal = SIGUSR1;

// Only the link and the death signal decide what this does: the signals a
// terminal or a stray kill sends are ignored.
constexpr int kIgnored[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR2,
                            SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU};

struct Plan {
  char** argv = nullptr;
  char** envp = nullptr;
  char** candidates = nullptr;
  std::uint32_t candidate_count = 0;
  bool searching = false;
  bool on_terminal = false;
  int report = -1;
  pid_t supervisor = 0;
};

bool parse_fd(const char* text, int& fd) {
  if (text == nullptr || *text == '\0') return false;
  long value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9' || value > 1 << 20) return false;
    value = value * 10 + (*text - '0');
  }
  fd = static_cast<int>(value);
  return true;
}

// Points `out[0..count)` at the next `count` strings of [at, end), and
// out[count] at nothing; false when the plan is cut short.
bool take_strings(const char*& at, const char* end, std::uint32_t count, char**& out) {
  out = static_cast<char**>(std::calloc(count + 1U, sizeof(char*)));
  if (out == nullptr) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const void* nul = std::memchr(at, '\0', static_cast<std::size_t>(end - at));
    if (nul == nullptr) return false;
    out[i] = const_cast<char*>(at);
    at = static_cast<const char*>(nul) + 1;
  }
  return true;
}

bool read_plan(int fd, Plan& plan) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(sv::PlanHeader))) return false;
  const auto size = static_cast<std::size_t>(st.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return false;
  sv::PlanHeader header{};
  std::memcpy(&header, mapped, sizeof header);
  const char* at = static_cast<const char*>(mapped) + sizeof header;
  const char* end = static_cast<const char*>(mapped) + size;
  plan.searching = header.searching != 0;
  plan.on_terminal = header.on_terminal != 0;
  plan.candidate_count = header.candidates;
  // The mapping stays for the life of this process: the strings live in it.
  return header.argc > 0 && header.candidates > 0 && take_strings(at, end, header.argc, plan.argv) &&
         take_strings(at, end, header.envc, plan.envp) && take_strings(at, end, header.candidates, plan.candidates);
}

// ---- The vfork child: system calls only, in this process's memory. ----

[[noreturn]] void report_and_exit(int report, int error) {
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void run_child(const Plan& plan) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
  }
  // Its own session and group before exec: once the pid is reported, the
  // group exists.
  if (::setsid() < 0) report_and_exit(plan.report, errno);
  if (plan.on_terminal && ::ioctl(STDIN_FILENO, TIOCSCTTY, 0) != 0) report_and_exit(plan.report, errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(plan.report, errno);
  // This supervisor may have died before the request above took effect.
  if (::getppid() != plan.supervisor) ::_exit(127);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  report_and_exit(plan.report,
                  sv::exec_first(plan.candidates, plan.candidate_count, plan.searching, plan.argv, plan.envp));
}

// ---- The processes below this one. ----

struct Process {
  pid_t pid;
  pid_t parent;
  pid_t group;
  char state;
  unsigned long long start;
};

struct Processes {
  Process* items = nullptr;
  std::size_t count = 0;
  std::size_t room = 0;

  void add(const Process& process) {
    if (count == room) {
      const std::size_t grown = room == 0 ? 256 : room * 2;
      void* moved = std::realloc(items, grown * sizeof *items);
      if (moved == nullptr) return;
      items = static_cast<Process*>(moved);
      room = grown;
    }
    items[count++] = process;
  }
};

// Fields 3 (state), 4 (parent), 5 (group) and 22 (start time) of
// /proc/<pid>/stat, counted after the command name's last ')'.
bool read_stat(pid_t pid, Process& out) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  ssize_t got = 0;
  while ((got = ::read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  const char* at = std::strrchr(text, ')');
  if (at == nullptr) return false;
  ++at;
  out.pid = pid;
  for (int field = 3; field <= 22; ++field) {
    while (*at == ' ') ++at;
    if (*at == '\0') return false;
    char* next = nullptr;
    if (field == 3) {
      out.state = *at;
      next = const_cast<char*>(at + 1);
    } else {
      const unsigned long long value = std::strtoull(at, &next, 10);
      if (field == 4) out.parent = static_cast<pid_t>(value);
      if (field == 5) out.group = static_cast<pid_t>(value);
      if (field == 22) out.start = value;
    }
    at = next;
  }
  return true;
}

// Every process below `root` that /proc shows now.
void list_below(pid_t root, Processes& below) {
  below.count = 0;
  Processes all;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (const dirent* entry = ::readdir(proc)) {
    int pid = 0;
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9' || !parse_fd(entry->d_name, pid)) continue;
    Process process{};
    if (read_stat(pid, process)) all.add(process);
  }
  ::closedir(proc);
  // Each pass takes those whose parent is already taken; the tree is
  // shallow, so few passes are needed.
  bool grew = true;
  while (grew) {
    grew = false;
    for (std::size_t i = 0; i < all.count; ++i) {
      Process& process = all.items[i];
      if (process.pid == 0) continue;
      bool parent_taken = process.parent == root;
      for (std::size_t j = 0; !parent_taken && j < below.count; ++j) parent_taken = below.items[j].pid == process.parent;
      if (!parent_taken) continue;
      below.add(process);
      process.pid = 0;
      grew = true;
    }
  }
  std::free(all.items);
}

// Signals `process` only while its pid still names the process listed: a
// pidfd holds the one it names, and the start time proves it the same.
// True when the signal was delivered; a process gone, or one this process
// may not signal (EPERM: another user's, a root process below an engine
// that is not root), is given up.
bool signal_listed(const Process& process, int sig) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0));
  if (pidfd < 0) return false;
  Process now{};
  bool delivered = false;
  if (read_stat(process.pid, now) && now.start == process.start) {
    delivered = ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U) == 0;
  }
  ::close(pidfd);
  return delivered;
}

// How long the end of everything below this process may take: what a
// SIGKILL does not end by then, or what cannot be signalled, is left to
// the next subreaper above, and this process exits.
constexpr long kEndBoundMs = 2000;

timespec deadline_after(long ms) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  now.tv_sec += ms / 1000;
  now.tv_nsec += (ms % 1000) * 1000000L;
  if (now.tv_nsec >= 1000000000L) {
    now.tv_sec += 1;
    now.tv_nsec -= 1000000000L;
  }
  return now;
}

// Milliseconds left until `deadline`, 0 once it has passed.
int left_ms(const timespec& deadline) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long left =
      (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000L;
  return left <= 0 ? 0 : static_cast<int>(left);
}

// SIGKILL to every process below this one until none that took the signal
// is left running, or until `deadline`. A process with a SIGKILL pending
// can start no other, and what the killed ones started comes back here, so
// a few rounds reach everyone; a process the signal cannot reach counts no
// more.
void kill_everything(pid_t self, const timespec& deadline) {
  Processes below;
  for (;;) {
    list_below(self, below);
    bool running = false;
    for (std::size_t i = 0; i < below.count; ++i) {
      if (below.items[i].state == 'Z' || below.items[i].state == 'X') continue;
      if (signal_listed(below.items[i], SIGKILL)) running = true;
    }
    if (!running || left_ms(deadline) == 0) break;
    const timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
  std::free(below.items);
}

bool send_record(int link, std::int32_t kind, std::int32_t value) {
  const sv::Record record{kind, value};
  for (;;) {
    if (::send(link, &record, sizeof record, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof record)) return true;
    if (errno != EINTR) return false;
  }
}

struct Supervised {
  pid_t self = 0;
  pid_t child = 0;
  int link = -1;
  int child_exit = -1;  // a pidfd of the child, -1 without one
  bool reported = false;
};

// Every process below this one but the child's own group gets `sig`.
void signal_outside_group(pid_t self, pid_t group, int sig) {
  Processes below;
  list_below(self, below);
  for (std::size_t i = 0; i < below.count; ++i) {
    const Process& process = below.items[i];
    if (process.group != group && process.state != 'Z' && process.state != 'X') (void)signal_listed(process, sig);
  }
  std::free(below.items);
}

// Reaps every ended process that came back here; true while one of them
// may still run. While the child runs a wait finds the others; once it has
// ended it comes first in every wait, and the others are found by their
// parent in /proc when `look` says so (else at the end).
bool reap_returned(const Supervised& supervised, bool look) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return false;  // ECHILD: not even the child is left
    }
    if (info.si_pid == 0) return true;
    if (info.si_pid == supervised.child) break;
    while (::waitid(P_PID, static_cast<id_t>(info.si_pid), &info, WEXITED | WNOHANG) != 0 && errno == EINTR) {
    }
  }
  if (!look) return true;
  Processes below;
  list_below(supervised.self, below);
  bool running = false;
  for (std::size_t i = 0; i < below.count; ++i) {
    const Process& process = below.items[i];
    if (process.pid == supervised.child) continue;
    if (process.state != 'Z' && process.state != 'X') {
      running = true;
    } else if (process.parent == supervised.self) {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(process.pid), &info, WEXITED | WNOHANG) != 0 && errno == EINTR) {
      }
    }
  }
  std::free(below.items);
  return running;
}

// Reports the child's end once, leaving it unreaped so that its pid, the
// group id, names no one else while the starter may signal the group.
void report_end(Supervised& supervised, bool wait) {
  if (supervised.reported) return;
  siginfo_t info{};
  const int options = WEXITED | WNOWAIT | (wait ? 0 : WNOHANG);
  while (::waitid(P_PID, static_cast<id_t>(supervised.child), &info, options) != 0) {
    if (errno != EINTR) return;
  }
  if (info.si_pid == 0) return;
  supervised.reported = true;
  if (info.si_code == CLD_EXITED) {
    (void)send_record(supervised.link, sv::kExitedCode, info.si_status);
  } else {
    (void)send_record(supervised.link, sv::kKilledBy, info.si_status);
  }
}

// Waits for the child's end until `deadline` and reports it: a child the
// SIGKILL could not reach (another user's) is not waited for longer.
void await_end(Supervised& supervised, const timespec& deadline) {
  for (;;) {
    report_end(supervised, false);
    const int left = left_ms(deadline);
    if (supervised.reported || left == 0) return;
    if (supervised.child_exit >= 0) {
      pollfd exited{supervised.child_exit, POLLIN, 0};
      (void)::poll(&exited, 1, left);
    } else {
      const timespec pause{0, 1000000};
      ::nanosleep(&pause, nullptr);
    }
  }
}

// SIGKILL to the child's group and, once the child has ended or the bound
// passed, to whatever else is left below this process. The child stays
// unreaped: the starter may still signal the group.
void end_tree(Supervised& supervised) {
  const timespec deadline = deadline_after(kEndBoundMs);
  ::kill(-supervised.child, SIGKILL);
  await_end(supervised, deadline);
  if (reap_returned(supervised, true)) kill_everything(supervised.self, deadline);
}

// The end, once the starter let go and signals the group no more: with the
// child reaped, a wait says whether anything else is left below this
// process, and only then is /proc looked at. Then every process that came
// back here is reaped until none is left or the bound passed; what is left
// then goes to the next subreaper above when this process exits.
void end_all(Supervised& supervised, int signals) {
  const timespec deadline = deadline_after(kEndBoundMs);
  ::kill(-supervised.child, SIGKILL);
  await_end(supervised, deadline);
  siginfo_t info{};
  if (supervised.reported) {
    while (::waitid(P_PID, static_cast<id_t>(supervised.child), &info, WEXITED | WNOHANG) != 0 && errno == EINTR) {
    }
  }
  int found = 0;
  while ((found = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT)) != 0 && errno == EINTR) {
  }
  if (found == 0) kill_everything(supervised.self, deadline);
  for (;;) {
    info = siginfo_t{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      return;  // ECHILD: nothing is left
    }
    if (info.si_pid != 0) continue;
    const int left = left_ms(deadline);
    if (left == 0) return;
    // SIGCHLD comes through the signal descriptor; without it, a pause.
    if (signals >= 0) {
      pollfd changed{signals, POLLIN, 0};
      (void)::poll(&changed, 1, std::min(left, 50));
      signalfd_siginfo drained{};
      while (::read(signals, &drained, sizeof drained) == static_cast<ssize_t>(sizeof drained)) {
      }
    } else {
      const timespec pause{0, 1000000};
      ::nanosleep(&pause, nullptr);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Run from memory, it would otherwise show as a descriptor's number.
  ::prctl(PR_SET_NAME, "supervisor");
  int link = -1;
  Plan plan;
  int plan_fd = -1;
  if (argc != 4 || !parse_fd(argv[1], link) || !parse_fd(argv[2], plan.report) || !parse_fd(argv[3], plan_fd)) {
    return 125;
  }
  // None of its own descriptors reaches the child.
  ::fcntl(link, F_SETFD, FD_CLOEXEC);
  ::fcntl(plan.report, F_SETFD, FD_CLOEXEC);
  ::fcntl(plan_fd, F_SETFD, FD_CLOEXEC);
  if (!read_plan(plan_fd, plan)) report_and_exit(plan.report, EINVAL);
  ::close(plan_fd);
  Supervised supervised;
  supervised.self = ::getpid();
  supervised.link = link;
  plan.supervisor = supervised.self;
  const pid_t starter = ::getppid();

  for (const int sig : kIgnored) ::signal(sig, SIG_IGN);
  sigset_t watched;
  ::sigemptyset(&watched);
  ::sigaddset(&watched, SIGCHLD);
  ::sigaddset(&watched, kDeathSignal);
  ::sigprocmask(SIG_BLOCK, &watched, nullptr);
  const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::prctl(PR_SET_PDEATHSIG, kDeathSignal) != 0) {
    report_and_exit(plan.report, errno);
  }

  supervised.child = ::vfork();
  if (supervised.child == 0) run_child(plan);
  if (supervised.child < 0) report_and_exit(plan.report, errno);
  const int child_exit = static_cast<int>(::syscall(SYS_pidfd_open, supervised.child, 0));
  supervised.child_exit = child_exit;
  // The child's streams, pipes and terminal are the child's alone now, and
  // no folder is held. They go before the start is reported: the starter
  // writes to the child only once it knows of the start, so no copy here
  // still holds a pipe of the child's open then (a child that closed its
  // input at once meets that first write as a closed pipe, not a full one).
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (null_fd >= 0) ::dup2(null_fd, fd);
  }
  if (null_fd > STDERR_FILENO) ::close(null_fd);
  int kept[] = {link, signals, child_exit, plan.report};
  std::sort(kept, kept + 4);
  unsigned first = STDERR_FILENO + 1U;
  for (const int fd : kept) {
    if (fd < 0) continue;
    if (static_cast<unsigned>(fd) > first) ::syscall(SYS_close_range, first, static_cast<unsigned>(fd) - 1U, 0U);
    first = static_cast<unsigned>(fd) + 1U;
  }
  ::syscall(SYS_close_range, first, ~0U, 0U);
  (void)::chdir("/");
  // Sent before the report pipe closes, so that its end finds the pid waiting.
  (void)send_record(link, sv::kStarted, supervised.child);
  ::close(plan.report);
  // Without a pidfd the child's end is looked for at every signal.
  if (child_exit < 0) report_end(supervised, false);

  for (;;) {
    pollfd waits[3] = {{link, POLLIN, 0}, {signals, POLLIN, 0}, {supervised.reported ? -1 : child_exit, POLLIN, 0}};
    if (::poll(waits, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((waits[1].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == static_cast<std::uint32_t>(kDeathSignal) &&
            info.ssi_pid == static_cast<std::uint32_t>(starter) && !supervised.reported) {
          ::kill(supervised.child, SIGKILL);
        }
      }
      (void)reap_returned(supervised, false);
      report_end(supervised, false);
    }
    if (waits[2].revents != 0) report_end(supervised, false);
    if (waits[0].revents != 0) {
      sv::Record record{};
      const ssize_t got = ::recv(link, &record, sizeof record, MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;  // the starter let go, or is gone
      if (got != sizeof record || record.kind != sv::kSignal || record.value <= 0 || record.value >= NSIG) continue;
      if (record.value == SIGKILL) {
        end_tree(supervised);
      } else {
        // The child is never reaped before the end, so its pid still names
        // the group.
        ::kill(-supervised.child, record.value);
        signal_outside_group(supervised.self, supervised.child, record.value);
      }
    }
  }
  end_all(supervised, signals);
  return 0;
}
