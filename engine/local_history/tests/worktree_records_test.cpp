// Worktree records as files: what a read accepts and refuses, what a
// rewrite keeps, the creation time's text, repository keys and whether a
// working folder is a managed checkout.
#include "engine/local_history/worktree_records.h"

#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <string>

namespace brackmoor::engine::local_history_unit {
namespace {

using common::os::testing::read_plain;
using common::os::testing::TempDir;
using common::os::testing::write_plain;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Each test gets its own temporary root with the records folder already made, so a test can write
// a record file directly without going through the save.
class WorktreeRecordsTest : public ::testing::Test {
 protected:
  WorktreeRecordsTest() { fs::create_directories(root / kWorktreeRecordsFolder); }
  // A record that reads without complaint as it stands; tests spoil one member at a time. The
  // default key is a temporary that lives until the calling expression ends, which is long enough
  // because emplace copies the text.
  bj::object record(std::string_view key = std::string(64, 'a')) const {
    bj::object made;
    made.emplace("id", kId);
    made.emplace("branch", std::string("wh-") + kId);
    made.emplace("repoKey", key);
    made.emplace("path", worktree_checkout_path(root, kId).string());
    made.emplace("parentProjectId", "p1");
    return made;
  }
  fs::path file() const { return root / kWorktreeRecordsFolder / (std::string(kId) + ".json"); }
  std::string refusal() const {
    auto loaded = load_worktree_record(root, kId);
    return loaded ? "" : loaded.error().display();
  }

  // Declared before root, whose initialiser uses it; swapping the two would build root from an
  // unconstructed folder.
  TempDir scratch;
  fs::path root = scratch / "local-history";
};

TEST_F(WorktreeRecordsTest, WhatAReadAcceptsAndRefuses) {
  write_plain(file(), common::json::to_string(record(std::string(64, 'A'))));
  EXPECT_TRUE(load_worktree_record(root, kId)) << "an upper-case key reads";
  // The stored key keeps its case, but the folder name taken from it is lower-cased: 64 times 'A'
  // gives 64 times 'a'.
  EXPECT_EQ(checkout_repo_key(record(std::string(64, 'A'))), std::string(64, 'a')) << "and names the lower-case folder";

  struct Case {
    const char* name;
    std::function<void()> make;
    std::string text;
  };
  // Each case puts one state on disk and names the refusal it expects. The lambdas capture by
  // reference, which holds because they run inside this test body.
  const std::vector<Case> cases = {
      {"missing", [&] { fs::remove(file()); }, "Managed worktree not found."},
      {"131,073 bytes", [&] { write_plain(file(), std::string(131'073, ' ')); }, "Invalid private storage file."},
      {"a link", [&] {
         // The link's target holds a valid record, so the refusal can come only from the file
         // being a link.
         write_plain(scratch / "elsewhere", common::json::to_string(record()));
         fs::create_symlink(scratch / "elsewhere", file());
       }, "Invalid private storage file."},
      {"not JSON", [&] { write_plain(file(), "{nope"); }, ""},
      {"another id", [&] {
         bj::object other = record();
         // The record is otherwise valid; its id merely differs from the one in the file name.
         other["id"] = "x";
         write_plain(file(), common::json::to_string(other));
       }, "Managed worktree metadata is invalid."},
      {"a key of 63 digits", [&] { write_plain(file(), common::json::to_string(record(std::string(63, 'a')))); },
       "Managed worktree metadata is invalid."},
      {"a path in other letters", [&] {
         bj::object other = record();
         other["path"] = (scratch / "LOCAL-HISTORY" / kWorktreeRecordsFolder / kId).string();
         write_plain(file(), common::json::to_string(other));
       }, "Managed worktree metadata is invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the last case left. Without it, create_symlink would fail on an existing file,
    // and the write after the link case would go through the link into "elsewhere".
    fs::remove(file());
    c.make();
    auto loaded = load_worktree_record(root, kId);
    ASSERT_FALSE(loaded);
    // A case that gives no text is checked by error kind alone, which leaves the parser's wording
    // free.
    if (c.text.empty()) {
      EXPECT_EQ(loaded.error().kind(), common::CoreErrorKind::Storage);
    } else {
      EXPECT_EQ(loaded.error().display(), c.text);
    }
  }
  // No such file exists either, yet the answer is not "not found": the shape of the id is judged
  // first.
  EXPECT_EQ(load_worktree_record(root, "not-an-id").error().display(), "Invalid managed worktree ID.");
}

TEST_F(WorktreeRecordsTest, ARewriteKeepsEveryMemberInItsPlaceAndAppendsTheChat) {
  bj::object stored = record();
  // Stands for a member this code does not know; a rewrite has to carry it along.
  stored.emplace("future", bj::array{1, 2});
  ASSERT_TRUE(save_worktree_record(root, stored));
  auto loaded = load_worktree_record(root, kId);
  ASSERT_TRUE(loaded);
  (*loaded)["archived"] = true;
  (*loaded)["chatId"] = "c1";
  ASSERT_TRUE(save_worktree_record(root, *loaded));
  // Compared as exact text, so order counts: the old members stay where they were, and "archived"
  // and "chatId" follow in the order they were added.
  EXPECT_EQ(read_plain(file()),
            std::string(R"({"id":")") + kId + R"(","branch":"wh-)" + kId + R"(","repoKey":")" + std::string(64, 'a') +
                R"(","path":")" + worktree_checkout_path(root, kId).string() +
                R"(","parentProjectId":"p1","future":[1,2],"archived":true,"chatId":"c1"})");
  // Read and write for the owner only, still so after the second save.
  EXPECT_EQ(common::os::testing::mode_of(file()), 0600u);
  EXPECT_EQ(save_worktree_record(root, bj::object{{"id", 5}}).error().display(), "Invalid worktree record.");
}

TEST_F(WorktreeRecordsTest, ACheckoutIsRecognisedOnlyOneLevelBelowCheckouts) {
  write_plain(file(), common::json::to_string(record()));
  const std::string checkout = worktree_checkout_path(root, kId).string();
  const auto look = [&](std::string id, std::string folder) {
    return load_managed_checkout(root, core::ProjectRef{.id = std::move(id), .name = "n", .root = std::move(folder)});
  };
  auto found = look("p1", checkout);
  // Two layers: the outer result says whether the folder was refused, the inner optional whether
  // it is a managed checkout.
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((**found).at("id"), kId);
  // An ordinary folder is a success holding nothing, not an error.
  EXPECT_EQ(look("p1", (scratch / "project").string()).value(), std::nullopt) << "an ordinary folder";
  EXPECT_EQ(look("p1", (root / kCheckoutsFolder).string()).error().display(), "Invalid managed checkout path.");
  // A folder below a checkout is refused rather than taken for an ordinary project.
  EXPECT_EQ(look("p1", checkout + "/src").error().display(), "Invalid managed checkout path.");
  EXPECT_EQ(look("p2", checkout).error().display(), "This checkout does not belong to the current project.");
  // Pinned because create_worktree uses this key as the store's folder name: another way of
  // deriving it would lead existing projects to a different folder.
  EXPECT_EQ(project_repo_key("p1", "/src/a"), "b21bcd7dfb534db14d30a2a8987888966378651a3ed29e91e89da48b7345d67a");
  // The root counts as text, so a trailing slash makes another key.
  EXPECT_NE(project_repo_key("p1", "/src/a"), project_repo_key("p1", "/src/a/"));
}

// Digits come in groups of three: 0 ns prints no fraction, 120,000,000 ns prints .120 and not .12,
// 123,456,000 ns prints six digits and 1 ns all nine.
TEST(WorktreeCreatedAt, TheFewestFractionDigitsThatHoldTheValue) {
  using std::chrono::nanoseconds;
  const std::chrono::system_clock::time_point epoch{};
  struct Case {
    long long nanos;
    const char* text;
  };
  for (const Case& c : {Case{0, "1970-01-01T00:00:00+00:00"}, Case{120'000'000, "1970-01-01T00:00:00.120+00:00"},
                        Case{123'456'000, "1970-01-01T00:00:00.123456+00:00"},
                        Case{1, "1970-01-01T00:00:00.000000001+00:00"}}) {
    // The cast cuts to the clock's own tick, so the 1 ns case relies on a system_clock that counts
    // nanoseconds.
    EXPECT_EQ(worktree_created_at(epoch + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                              nanoseconds(c.nanos))),
              c.text);
  }
}

}  // namespace
}  // namespace brackmoor::engine::local_history_unit
