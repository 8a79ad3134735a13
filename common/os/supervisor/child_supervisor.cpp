// The child supervisor: one per process that starts children, holding the
// list of that process's child groups, and ending every group on the list
// with SIGKILL once that process is gone, however it ended.
//
// Its standard input is a sequenced-packet socket whose other end only the
// owning process holds. Each packet is one int32: a positive number names a
// group that has started, a negative one a group that has ended. End of
// stream means the owner closed its end, and the kernel closes it for a
// process that dies. The program uses the C library only, so it starts in a
// fraction of a millisecond; it is built into the library that starts it
// (common/os/supervisor.cpp) and never lies on disk.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

// The groups on the list, unordered; a process rarely holds more than a few
// dozen at once, so a linear search is the cheapest set.
struct GroupList {
  std::int32_t* items = nullptr;
  std::size_t count = 0;
  std::size_t room = 0;

  std::size_t find(std::int32_t group) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (items[i] == group) return i;
    }
    return count;
  }

  // A group named twice (the child and its starter both tell it) is listed once.
  void add(std::int32_t group) {
    if (find(group) != count) return;
    if (count == room) {
      const std::size_t grown = room == 0 ? 64 : room * 2;
      void* moved = std::realloc(items, grown * sizeof *items);
      if (moved == nullptr) return;
      items = static_cast<std::int32_t*>(moved);
      room = grown;
    }
    items[count++] = group;
  }

  void remove(std::int32_t group) {
    const std::size_t at = find(group);
    if (at != count) items[at] = items[--count];
  }
};

// Only the owner's end of the socket decides when this ends: the signals a
// terminal or a stray kill sends are ignored.
constexpr int kIgnored[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1,
                            SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU};

}  // namespace

int main() {
  // Run from memory, it would otherwise show as a descriptor's number.
  ::prctl(PR_SET_NAME, "supervisor");
  for (const int sig : kIgnored) ::signal(sig, SIG_IGN);
  // A descriptor its starter could not mark close-on-exec must not keep a
  // pipe of the owner open after the owner is gone.
  ::syscall(SYS_close_range, STDERR_FILENO + 1U, ~0U, 0U);
  GroupList groups;
  for (;;) {
    std::int32_t record = 0;
    const ssize_t got = ::recv(STDIN_FILENO, &record, sizeof record, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (got != sizeof record) continue;
    if (record > 0) {
      groups.add(record);
    } else if (record < 0 && record != INT32_MIN) {
      groups.remove(-record);
    }
  }
  // SIGKILL to a group reaches every member at once, also one forking at
  // that moment; none can ignore it.
  for (std::size_t i = 0; i < groups.count; ++i) ::kill(-groups.items[i], SIGKILL);
  return 0;
}
