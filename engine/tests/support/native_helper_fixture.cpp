/*
 * Runs native helpers against a fake program that the test steers through a control file, whose
 * path travels in an environment variable. script() writes that file, run_helper() runs one
 * request to its result, and records() reads back the JSON lines from the file named in the
 * control data. Meanwhile an observer collects the memory wipes reported by the crypto code. The
 * process checks at the end tell whether the recorded processes are gone.
 */
#include "engine/tests/support/native_helper_fixture.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <span>
#include <stdexcept>
#include <sstream>

namespace brackmoor::engine::testing {

namespace {

constexpr const char* kFakeControlVariable = "BRACKMOOR_FAKE_NATIVE_HELPER";

// The observer is a plain function without a fixture pointer, so its findings land in file-level
// state. The mutex lets wipes be reported from one thread while a test reads them on another.
std::mutex g_native_wipes_mutex;
std::vector<ObservedWipe> g_native_wipes;

void observe_native_wipe(std::span<const std::uint8_t> zeroed) noexcept {
  const bool all_zero = std::all_of(zeroed.begin(), zeroed.end(), [](std::uint8_t byte) { return byte == 0; });
  std::lock_guard held(g_native_wipes_mutex);
  g_native_wipes.push_back({zeroed.size(), all_zero});
}

}  // namespace

NativeHelperTest::NativeHelperTest() {
  // As the engine: orphans of a helper come back here, and a helper that
  // closed its input is a failed write, not the end of the process.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::signal(SIGPIPE, SIG_IGN);
  {
    // The list outlives each fixture, so it is emptied before the observer is installed; otherwise
    // an earlier test's wipes could satisfy this one.
    std::lock_guard held(g_native_wipes_mutex);
    g_native_wipes.clear();
  }
  common::crypto::set_wipe_observer(&observe_native_wipe);
  script({});
}

NativeHelperTest::~NativeHelperTest() {
  common::crypto::set_wipe_observer(nullptr);
  ::unsetenv(kFakeControlVariable);
}

// Each call rewrites the whole control file, so modes from an earlier call don't carry over.
void NativeHelperTest::script(boost::json::object modes, bool record_requests) {
  boost::json::object control;
  control["record"] = (folder / "records.jsonl").string();
  control["record_requests"] = record_requests;
  control["modes"] = std::move(modes);
  std::ofstream(folder / "control.json") << common::json::to_string(control);
  ::setenv(kFakeControlVariable, (folder / "control.json").c_str(), 1);
}

engine::native_helpers_unit::NativeHelpersHandle NativeHelperTest::helpers(const engine::native_helpers_unit::HelperModeTable& rows) {
  auto made = engine::native_helpers_unit::new_native_helpers(fake, folder.path(), rows);
  if (!made) throw std::runtime_error("the fake helper is not usable: " + made.error().display());
  return *made;
}

std::vector<boost::json::object> NativeHelperTest::records() const {
  std::vector<boost::json::object> found;
  std::ifstream in(folder / "records.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto parsed = common::json::parse(line);
    // Lines that aren't a JSON object are skipped, and a missing file gives an empty list.
    if (parsed && parsed->is_object()) found.push_back(parsed->get_object());
  }
  return found;
}

common::Result<boost::json::value> NativeHelperTest::run_helper(const engine::native_helpers_unit::NativeHelpersHandle& helpers,
                                                                engine::native_helpers_unit::HelperMode mode,
                                                                boost::json::value request, core::CancelHandle scope) {
  return run(engine::native_helpers_unit::run_native_helper(helpers, mode, std::move(request), std::move(scope)));
}

std::vector<ObservedWipe> NativeHelperTest::wipes() {
  std::lock_guard held(g_native_wipes_mutex);
  return g_native_wipes;
}

// The size is a lower bound: after a zeroed wipe of 32 bytes and an unzeroed one of 64, asking for
// 32 gives true and for 33 false.
bool NativeHelperTest::wiped_at_least(std::size_t size) {
  auto seen = wipes();
  return std::any_of(seen.begin(), seen.end(), [&](const ObservedWipe& wipe) { return wipe.zeroed && wipe.size >= size; });
}

// Signal 0 delivers nothing and just tests for existence. An ended child that hasn't been reaped
// still exists, so this stays false until someone waits for it.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// An empty list gives true, so a test should also check that runs were recorded.
bool all_runs_gone(const std::vector<boost::json::object>& records) {
  for (const auto& record : records) {
    if (!process_gone(static_cast<pid_t>(record.at("pid").to_number<std::int64_t>()))) return false;
    if (const auto* grandchild = record.if_contains("grandchild")) {
      if (!process_gone(static_cast<pid_t>(grandchild->to_number<std::int64_t>()))) return false;
    }
  }
  return true;
}

// The table is taken by value, so the caller's own rows keep their limits.
engine::native_helpers_unit::HelperModeTable with_time_limit(engine::native_helpers_unit::HelperModeTable rows, std::chrono::milliseconds limit) {
  for (auto& row : rows) row.time_limit = limit;
  return rows;
}

}  // namespace brackmoor::engine::testing
