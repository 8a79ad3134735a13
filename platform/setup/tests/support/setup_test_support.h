// A scratch folder for setup tests, with small programs written into it,
// and this process made the subreaper of what they leave behind (as the
// engine is), so the probe's sweep can reap orphaned group members.
#pragma once

#include "common/async/tests/support/async_test_support.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace brackmoor::platform::testing {

class SetupTest : public common::async::testing::AsyncTest {
 protected:
  SetupTest();
  ~SetupTest() override;

  /// Writes `relative` under the scratch folder as a /bin/sh script with
  /// `body`, mode 0755 (its folders made); returns its absolute path.
  std::filesystem::path program(const std::string& relative, const std::string& body);
  /// Writes a plain file (mode 0644) under the scratch folder.
  std::filesystem::path file(const std::string& relative, const std::string& text);
  /// A path under the scratch folder (nothing made).
  std::filesystem::path at(const std::string& relative) const { return root_ / relative; }
  /// The process id a program wrote to `relative`, once it has (30 s bound).
  std::optional<pid_t> wait_pid_file(const std::string& relative) const;
  /// Whether `pid` is gone (reaped) within 30 s.
  static bool process_gone(pid_t pid);

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace brackmoor::platform::testing
