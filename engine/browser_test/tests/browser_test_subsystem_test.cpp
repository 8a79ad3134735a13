// The browser's test unit: its one row, and that row's sweep reaching both
// profile roots below the data folder it was given, on the blocking pool.
#include "engine/browser_test/browser_test_subsystem.h"

#include "common/async/offload.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/os/tests/temp_dir.h"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace brackmoor::engine {
// A namespace of its own: the engine's test files are compiled in batches.
namespace browser_test_subsystem_test {

namespace fs = std::filesystem;
namespace bj = boost::json;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

class BrowserTestUnitTest : public common::async::testing::AsyncTest {
 protected:
  common::os::testing::TempDir data;
  common::async::BlockingPool pool{1};
  core::Subsystem unit = browser_test_subsystem({.data_dir = data.path(), .blocking_pool = &pool});
};

TEST_F(BrowserTestUnitTest, OnlyTheSweepIsLeftAndItSweepsBothRoots) {
  std::vector<std::string> rows;
  for (const auto& row : unit.host_methods) rows.emplace_back(row.name);
  EXPECT_EQ(rows, std::vector<std::string>{"test:browser-sweep"});

  for (const char* root : {"browser-sessions", "browser-inspector-sessions"}) {
    fs::create_directories(data / root / "brackmoor-browser-old" / "Default");
    fs::create_directory(data / root / "other");
    fs::permissions(data / root, fs::perms::owner_all);
  }
  auto swept = run(unit.host_methods.at(0).handler(
      bj::object(), core::HostActionContext{.chat_id = std::nullopt, .project = std::nullopt, .access = std::nullopt,
                                            .scope = core::new_cancel_scope()}));
  ASSERT_TRUE(swept) << swept.error().display();
  EXPECT_TRUE(swept->value.is_null());
  for (const char* root : {"browser-sessions", "browser-inspector-sessions"}) {
    EXPECT_EQ(names_in(data / root), std::set<std::string>{"other"}) << root;
  }
}

}  // namespace browser_test_subsystem_test
}  // namespace brackmoor::engine
