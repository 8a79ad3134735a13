// What the benchmarks of provider programs' rounds share: a scratch folder
// with the data folder, a project and a stand-in program under the name the
// engine looks for.
#pragma once

#include "common/json/json.h"
#include "engine_bridge.h"

#include <boost/json/object.hpp>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace brackmoor::bench {

/// A scratch folder under /tmp holding "data", "project" (with a README)
/// and "bin/<name>", a link to a stand-in program given relative to this
/// benchmark program's folder; removed with everything in it.
struct ProgramBenchFolder {
  ProgramBenchFolder(std::string_view label, std::string_view stand_in, std::string_view name) {
    std::string pattern = "/tmp/brackmoor-" + std::string(label) + "-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    std::filesystem::create_directories(root / "data");
    std::filesystem::create_directories(root / "project");
    std::filesystem::create_directories(root / "bin");
    std::ofstream(root / "project" / "README.md") << "# Bench\n";
    std::filesystem::create_symlink(beside_program(stand_in), root / "bin" / name);
  }
  ~ProgramBenchFolder() { std::filesystem::remove_all(root); }
  ProgramBenchFolder(const ProgramBenchFolder&) = delete;
  ProgramBenchFolder& operator=(const ProgramBenchFolder&) = delete;
  std::filesystem::path root;
};

}  // namespace brackmoor::bench
