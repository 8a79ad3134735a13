// The supervisor is run from a sealed in-memory copy of its program, so
// every program that starts children (the engine, the shell, tests and
// benchmarks) has it without a file to install or find.
#include "common/os/supervisor.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "common/supervision/protocol.h"

namespace brackmoor::common::os {

namespace detail {
// The supervisor program's bytes, written by the build (supervisor/embed.cmake).
extern const unsigned char kChildSupervisorImage[];
extern const std::size_t kChildSupervisorImageSize;
}  // namespace detail

namespace {

// MFD_EXEC: kernels since 6.3 may make in-memory files unrunnable unless asked.
constexpr unsigned kMemfdExec = 0x0010U;
constexpr unsigned kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

UniqueFd sealed_file(const char* name, bool executable) {
  unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  int fd = ::memfd_create(name, flags | (executable ? kMemfdExec : 0U));
  if (fd < 0 && executable && errno == EINVAL) fd = ::memfd_create(name, flags);
  return UniqueFd(fd);
}

struct Program {
  std::once_flag made;
  int fd = -1;
  std::atomic<bool> refused{false};
};

// Never destroyed: children may still start while the process exits.
Program& shared_program() {
  static Program* const program = new Program;
  return *program;
}

}  // namespace

int supervisor_program() {
  Program& program = shared_program();
  std::call_once(program.made, [&] {
    UniqueFd image = sealed_file("brackmoor-child-supervisor", true);
    if (!image || !write_all(image.get(), detail::kChildSupervisorImage, detail::kChildSupervisorImageSize) ||
        !raise_above_stdio(image)) {
      program.refused = true;
      return;
    }
    (void)::fcntl(image.get(), F_ADD_SEALS, kSeals);
    program.fd = image.release();
  });
  return program.refused.load(std::memory_order_relaxed) ? -1 : program.fd;
}

void supervisor_refused() { shared_program().refused = true; }

UniqueFd supervisor_plan(const SupervisedStart& start) {
  const supervision::PlanHeader header{
      static_cast<std::uint32_t>(start.argv.size()), static_cast<std::uint32_t>(start.environment.size()),
      static_cast<std::uint32_t>(start.candidates.size()), start.searching ? 1U : 0U, start.on_terminal ? 1U : 0U};
  std::string text(reinterpret_cast<const char*>(&header), sizeof header);
  for (const auto* list : {&start.argv, &start.environment, &start.candidates}) {
    for (const std::string& entry : *list) {
      text += entry;
      text += '\0';
    }
  }
  UniqueFd plan = sealed_file("brackmoor-child-plan", false);
  if (!plan || !write_all(plan.get(), text.data(), text.size())) return {};
  (void)::fcntl(plan.get(), F_ADD_SEALS, kSeals);
  return plan;
}

}  // namespace brackmoor::common::os
