// This process's resident memory, for benchmarks that report how far it
// grew while they ran.
#pragma once

#include <dlfcn.h>
#include <malloc.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

namespace brackmoor::bench {

/// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
inline long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return 0;
}

/// Starts a new peak: freed memory the allocator still holds goes back
/// first, so that the resident size is what is live (else a round that
/// reuses the last round's freed pages shows less than its peak), and the
/// high-water mark becomes the resident size now.
inline void reset_peak() {
  using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);
  if (auto mallctl = reinterpret_cast<Mallctl>(::dlsym(RTLD_DEFAULT, "mallctl"))) {
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);  // 4096: every arena
  }
  ::malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

}  // namespace brackmoor::bench
