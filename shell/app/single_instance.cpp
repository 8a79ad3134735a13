#include "shell/app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "shell/config/shell_config.h"

namespace brackmoor::shell {

namespace single_instance_detail {

namespace fs = std::filesystem;
using common::os::UniqueFd;

// How long a second start keeps trying to reach the running instance (it may
// hold the lock and not listen yet) and waits for its acknowledgement.
constexpr auto kHandOverWait = std::chrono::seconds(5);
constexpr auto kRetryPause = std::chrono::milliseconds(50);

std::string name_with(std::string_view suffix) {
  std::string name(kApplicationId);
  name += suffix;
  return name;
}

bool fill_address(sockaddr_un& address, const fs::path& path) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.data(), text.size());
  return true;
}

// A folder of our own: made 0700 without following links, and refused when
// someone else owns it or may write to it.
bool usable_private_folder(const fs::path& folder) {
  if (!common::os::ensure_private_dir(folder)) return false;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

UniqueFd listen_at(const fs::path& path) {
  sockaddr_un address{};
  if (!fill_address(address, path)) return {};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  // Only the lock holder gets here: a socket file left by an earlier
  // instance is stale.
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  ::chmod(path.c_str(), 0600);
  if (::listen(fd.get(), 8) != 0) return {};
  return fd;
}

// Connects to the running instance and waits for its acknowledgement
// (it has brought "main" forward, or has none yet).
void hand_over(const fs::path& path) {
  sockaddr_un address{};
  if (!fill_address(address, path)) return;
  const auto deadline = std::chrono::steady_clock::now() + kHandOverWait;
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      (void)::send(fd.get(), "present\n", 8, MSG_NOSIGNAL);
      pollfd waiting{fd.get(), POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                               std::chrono::steady_clock::now());
      if (left.count() > 0 && ::poll(&waiting, 1, static_cast<int>(left.count())) > 0) {
        char ack[8];
        (void)::read(fd.get(), ack, sizeof ack);
      }
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace single_instance_detail

std::filesystem::path instance_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return runtime;
  return std::filesystem::path("/tmp") / (std::string(kApplicationId) + "-" + std::to_string(::getuid()));
}

InstanceClaim claim_single_instance() {
  using namespace single_instance_detail;
  InstanceClaim claim;
  claim.primary = true;
  const fs::path folder = instance_folder();
  const bool own_folder = std::getenv("XDG_RUNTIME_DIR") == nullptr || std::getenv("XDG_RUNTIME_DIR")[0] != '/';
  if (own_folder && !usable_private_folder(folder)) return claim;
  const fs::path lock_path = folder / name_with(".lock");
  const fs::path socket_path = folder / name_with(".sock");
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return claim;
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return claim;
    claim.primary = false;
    hand_over(socket_path);
    return claim;
  }
  claim.lock = std::move(lock);
  claim.listen = listen_at(socket_path);
  return claim;
}

bool accept_second_start(int listen) {
  common::os::UniqueFd peer(::accept4(listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!peer) return false;
  // The request's bytes carry nothing: the connection itself is the request.
  (void)::send(peer.get(), "ok\n", 3, MSG_NOSIGNAL);
  return true;
}

}  // namespace brackmoor::shell
