#include "common/os/adopted_orphans.h"

#include "common/async/guarded.h"
#include "common/os/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <string>

namespace brackmoor::common::os {

namespace {

// The fields counted after the command name: field 3 (state) is the first.
constexpr std::size_t kParentField = 4 - 3;
constexpr std::size_t kStartField = 22 - 3;

struct OwnChildren {
  pid_t owner = 0;  // the process the list is of
  // A pid stands here once per listing: one reaped behind the list's back
  // may be listed again by its next owner before the first forgets it.
  std::vector<pid_t> pids;
  // Children being started and not listed yet: while there are any, an
  // unlisted child may be one of them, and no reaper takes anything.
  std::size_t starting = 0;
};

// Never destroyed: children may still be reaped while the process exits.
common::async::Guarded<OwnChildren>& shared_list() {
  static common::async::Guarded<OwnChildren>* const list = new common::async::Guarded<OwnChildren>;
  return *list;
}

// Under the lock: the list of this process; one inherited through a fork
// names the parent's children, none of them this process's.
std::vector<pid_t>& current(OwnChildren& list) {
  if (list.owner != ::getpid()) {
    list.pids.clear();
    list.starting = 0;
    list.owner = ::getpid();
  }
  return list.pids;
}

void unlist(OwnChildren& list, pid_t pid) {
  std::vector<pid_t>& pids = current(list);
  auto found = std::find(pids.begin(), pids.end(), pid);
  if (found != pids.end()) pids.erase(found);
}

template <class Number>
bool parse_number(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool is_pid_name(const char* name, pid_t& pid) {
  const std::string_view text(name);
  return !text.empty() && text.front() != '0' && parse_number(text, pid) && pid > 0;
}

}  // namespace

std::optional<ProcessStat> parse_process_stat(std::string_view line) {
  const auto name_end = line.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(name_end + 1);
  ProcessStat stat;
  for (std::size_t field = 0; field <= kStartField; ++field) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const std::string_view text = rest.substr(0, rest.find_first_of(" \n"));
    rest.remove_prefix(text.size());
    if (field == 0) {
      if (text.size() != 1) return std::nullopt;
      stat.state = text.front();
    } else if (field == kParentField) {
      if (!parse_number(text, stat.parent)) return std::nullopt;
    } else if (field == kStartField) {
      if (!parse_number(text, stat.start_time)) return std::nullopt;
    }
  }
  return stat;
}

std::optional<ProcessStat> read_process_stat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // A whole line is at most 52 numbers and a name of 64 bytes.
  std::array<char, 2048> buffer{};
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd.get(), buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return parse_process_stat(std::string_view(buffer.data(), got));
}

std::optional<StartTime> process_start_time(pid_t pid) {
  const std::optional<ProcessStat> stat = read_process_stat(pid);
  if (!stat) return std::nullopt;
  return stat->start_time;
}

std::vector<ChildProcess> children_of_this_process() {
  std::vector<ChildProcess> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    if (!is_pid_name(entry->d_name, pid)) continue;
    const std::optional<ProcessStat> stat = read_process_stat(pid);
    if (stat && stat->parent == self) children.push_back(ChildProcess{pid, *stat});
  }
  ::closedir(proc);
  return children;
}

OwnChildStart::OwnChildStart() {
  const auto held = shared_list().lock();
  OwnChildren& list = *held;
  std::vector<pid_t>& pids = current(list);
  ++list.starting;
  // Room for every start under way, so that add() cannot fail once the
  // child runs.
  pids.reserve(pids.size() + list.starting);
}

OwnChildStart::~OwnChildStart() {
  if (added_) return;
  const auto held = shared_list().lock_even_if_poisoned();
  OwnChildren& list = *held;
  (void)current(list);
  if (list.starting > 0) --list.starting;
}

void OwnChildStart::add(pid_t pid) noexcept {
  const auto held = shared_list().lock_even_if_poisoned();
  OwnChildren& list = *held;
  current(list).push_back(pid);
  if (list.starting > 0) --list.starting;
  added_ = true;
}

void reap_own_child(pid_t pid) {
  // The wait leaves the child unreaped, so nothing else can have its pid
  // meanwhile; the reap and the unlisting are then one step under the lock.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  const auto held = shared_list().lock();
  OwnChildren& list = *held;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0 && errno == EINTR) {
  }
  unlist(list, pid);
}

void forget_own_child(pid_t pid) {
  const auto held = shared_list().lock();
  OwnChildren& list = *held;
  unlist(list, pid);
}

std::size_t reap_adopted_orphans(StartTime since) {
  // Read without the lock: a child started meanwhile is counted as starting
  // until it is listed, and one reaped meanwhile fails the reap below.
  const std::vector<ChildProcess> children = children_of_this_process();
  std::size_t running = 0;
  const auto held = shared_list().lock();
  OwnChildren& list = *held;
  const std::vector<pid_t>& own = current(list);
  const bool may_reap = list.starting == 0;
  for (const ChildProcess& child : children) {
    if (std::find(own.begin(), own.end(), child.pid) != own.end()) continue;
    const bool counted = child.stat.start_time >= since;
    if (!may_reap) {
      if (counted) ++running;
      continue;
    }
    // Every unlisted child that exited is reaped, however old: one that
    // outlived an earlier browser's wait would otherwise stay a zombie.
    siginfo_t info{};
    int waited = 0;
    while ((waited = ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG)) != 0 && errno == EINTR) {
    }
    // ECHILD: reaped by someone else since the scan.
    if (counted && waited == 0 && info.si_pid == 0) ++running;
  }
  return running;
}

}  // namespace brackmoor::common::os
