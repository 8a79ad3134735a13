// An installed runtime with real payload files, its data folder and update
// storage, and releases staged the way the engine stages them: a release
// folder, its signed staged pointer, and pending.json once marked.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "publisher.h"
#include "release_tool.h"
#include "test_support.h"
#include "updates/digests.h"
#include "updates/manifest_json.h"
#include "updates/pointer_files.h"
#include "updates/update_runtime.h"

namespace brackmoor::updates::testing {

/// Payload path to content.
using PayloadFiles = std::map<std::string, std::string>;

/// The data folder's own folder name inside the test's folder.
inline constexpr std::string_view kProfileName = "profile";

class StorageTest : public PublisherTest {
 protected:
  void SetUp() override {
    runtime_ = runtime();
    runtime_.data_folder = dir_ / std::string(kProfileName);
    runtime_.payload_folder = dir_ / "payload";
    runtime_.update_storage_folder =
        update_storage_folder(runtime_.data_folder, runtime_.descriptor);
    install_baseline({{"frontend/index.html", "<html>base</html>"},
                      {"agent/engine", "#!/bin/sh\nexit 0\n"},
                      {"host/shell", "shell"}});
  }

  fs::path storage() const { return runtime_.update_storage_folder; }
  fs::path data() const { return runtime_.data_folder; }

  // Lays out the payload folder and the descriptor's records of it; the
  // agent is "agent/engine", 0755.
  void install_baseline(const PayloadFiles& files) {
    fs::remove_all(runtime_.payload_folder);
    runtime_.descriptor.baseline_files.clear();
    for (const auto& [path, content] : files) {
      const bool program = path.starts_with("agent/") || path.starts_with("host/");
      write_program_or_file(runtime_.payload_folder / path, content, program);
      runtime_.descriptor.baseline_files[path] = FileRecord{sha256_hex(content), content.size(), program};
    }
    runtime_.descriptor.baseline_agent = "agent/engine";
  }

  // A release of `version` whose folder holds `files` (agent/ files 0755,
  // others 0644) and whose signed staged pointer names it. Without an
  // "agent/engine" the release names no agent.
  Pointer stage(const std::string& version, const PayloadFiles& files) {
    const std::string directory = version + "-0b1e6f2a-8d3c-4e1f-9a7b-5c6d7e8f9a0b";
    const fs::path folder = storage() / "releases" / directory;
    fs::remove_all(folder);
    Manifest m = release();
    m.version = version;
    m.files.clear();
    m.payload.frontend.clear();
    m.payload.data.clear();
    m.payload.agent.reset();
    for (const auto& [path, content] : files) {
      const bool program = path.starts_with("agent/");
      write_program_or_file(folder / path, content, program);
      m.files[path] = FileRecord{sha256_hex(content), content.size(), program};
      if (program) {
        m.payload.agent = path;
      } else if (path.starts_with("frontend/")) {
        m.payload.frontend.push_back(path);
      } else {
        m.payload.data.push_back(path);
      }
    }
    Pointer pointer{version, directory, sign({build_manifest_value(m)})[0]};
    fs::create_directories(storage() / "staged");
    EXPECT_TRUE(write_pointer(storage() / "staged" / (version + ".json"), pointer));
    return pointer;
  }

  // A release with a front end, a data file and the given agent program.
  Pointer stage_with_agent(const std::string& version, const std::string& agent) {
    return stage(version, {{"frontend/index.html", "<html>" + version + "</html>"},
                           {"data/pets/a.json", "{}"},
                           {"agent/engine", agent}});
  }

  static void write_program_or_file(const fs::path& path, std::string_view content, bool program) {
    write_file(path, content);
    fs::permissions(path, program ? fs::perms(0755) : fs::perms(0644));
  }

  TempDir dir_;
  UpdateRuntime runtime_;
};

}  // namespace brackmoor::updates::testing
