// The fake helper (tests/fakes/fake_native_helper.py) as the shell's
// executable: scripted per mode through its control file, with a record of
// every run, in a scratch data folder. The test process is a subreaper, as
// the engine is, so a killed helper's orphans come back to it.
#pragma once

#include "common/async/tests/support/async_test_support.h"
#include "common/os/tests/temp_dir.h"
#include "common/testing/source_file.h"
#include "engine/native_helpers/native_helpers.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace brackmoor::engine::testing {

/// One buffer the wipe observer saw: its length and whether it was all zeros.
struct ObservedWipe {
  std::size_t size = 0;
  bool zeroed = false;
};

class NativeHelperTest : public common::async::testing::AsyncTest {
 protected:
  NativeHelperTest();
  ~NativeHelperTest() override;

  /// Scripts the fake's modes (control file "modes") and records its runs,
  /// with or without the request texts.
  void script(boost::json::object modes, bool record_requests = true);
  /// The fake helper under `rows`, over the scratch folder as the data folder.
  engine::native_helpers_unit::NativeHelpersHandle helpers(const engine::native_helpers_unit::HelperModeTable& rows = engine::native_helpers_unit::kHelperModeRows);
  /// One record per run of the fake, in the order they ended up in the file.
  std::vector<boost::json::object> records() const;
  /// The helper request, run to its end on the run time.
  common::Result<boost::json::value> run_helper(const engine::native_helpers_unit::NativeHelpersHandle& helpers,
                                                engine::native_helpers_unit::HelperMode mode, boost::json::value request,
                                                core::CancelHandle scope = core::new_cancel_scope());
  /// The wipes seen since the test began.
  static std::vector<ObservedWipe> wipes();
  /// Whether a wipe of at least `size` bytes left all zeros.
  static bool wiped_at_least(std::size_t size);

  common::os::testing::TempDir folder;
  std::filesystem::path fake = common::testing::source_file("tests/fakes/fake_native_helper.py");
};

/// The process is gone and reaped (not even a zombie is left).
bool process_gone(pid_t pid);
/// process_gone for every helper and grandchild the records name.
bool all_runs_gone(const std::vector<boost::json::object>& records);
/// `rows` with every time limit set to `limit`.
engine::native_helpers_unit::HelperModeTable with_time_limit(engine::native_helpers_unit::HelperModeTable rows, std::chrono::milliseconds limit);

}  // namespace brackmoor::engine::testing
