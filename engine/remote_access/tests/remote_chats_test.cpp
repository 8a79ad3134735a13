/*
 * Checks the chat summary that a remote caller gets, using a core opened on a small saved
 * workspace. The fixture writes the workspace first, then opens the core and hands its cell to the
 * access object that the lookups go through. Between lookups the tests change state, by adding a
 * turn or an approval or by setting the lock flag, and then compare the status, title, revision or
 * error kind.
 */
#include "engine/remote_access/remote_chats.h"

#include "app-core/core/tests/support/core_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace brackmoor::engine::remote_access_unit {
namespace {

namespace bj = boost::json;
using core::testing::CoreTest;
using core::testing::parse;
using remote::BackendErrorKind;
using remote::ChatStatus;

class RemoteChatsTest : public CoreTest {
 protected:
  // Each added character is three bytes in UTF-8, so the title has 60 characters and 180 bytes. It
  // replaces the empty title after parsing, and the workspace is saved before open() so that the
  // chats are there when the core starts.
  void SetUp() override {
    std::string title;
    for (int n = 0; n < 60; ++n) title += "\xe6\xbc\xa2";
    bj::value workspace = parse(R"({"setupComplete":true,
      "projects":[{"id":"p1","name":"Site","path":"/srv/site","access":"workspace"}],
      "chats":[{"id":"c1","projectId":"p1","title":"One","createdAt":"2026-01-01T00:00:00.000Z",
                "messages":[{"id":"m1","role":"assistant","content":"hi","status":"completed","at":"x"}]},
               {"id":"c2","projectId":"p1","title":"","createdAt":"2026-01-01T00:00:00.000Z","messages":[]}]})");
    workspace.at("chats").as_array()[1].as_object()["title"] = title;
    write_workspace(workspace);
    core = open();
    access = RemoteCoreAccess{.core_cell = core->handle_cell, .app_locked = [this] { return locked.load(); }};
  }

  std::shared_ptr<core::AppCore> core;
  RemoteCoreAccess access;
  std::atomic<bool> locked{false};
  const remote::Principal phone{.credential_id = {}, .name = "Phone", .scopes = {}, .project_ids = {"p1"}};
};

TEST_F(RemoteChatsTest, TheLiveStatusComesOverTheStoredOneAndAnApprovalWins) {
  auto summary = lookup_remote_chat(access, phone, "c1");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->status, ChatStatus::Finished);
  EXPECT_EQ(summary->revision, "m1");

  const auto turn = add_running_turn(*core, "c1");
  EXPECT_EQ(lookup_remote_chat(access, phone, "c1")->status, ChatStatus::Running);
  auto approval = add_approval(*core, "a1", std::string("c1"));
  EXPECT_EQ(lookup_remote_chat(access, phone, "c1")->status, ChatStatus::WaitingForApproval);
  auto idle_approval = add_approval(*core, "a2", std::string("c2"));
  EXPECT_EQ(lookup_remote_chat(access, phone, "c2")->status, ChatStatus::WaitingForApproval)
      << "an approval without a running turn";

  // The summary is a snapshot from the first lookup: it still says finished, although c1 has a
  // running turn and an approval by now.
  EXPECT_EQ(common::json::to_string(summary_value(*summary)),
            R"({"id":"c1","project_id":"p1","title":"One","status":"finished","revision":"m1"})");
}

TEST_F(RemoteChatsTest, ALongTitleIsCutAtACharacterBoundary) {
  auto summary = lookup_remote_chat(access, phone, "c2");
  ASSERT_TRUE(summary);
  // The cut falls after 53 whole characters, 53 * 3 = 159 bytes. One more would make 162, and a
  // size in between would split a character.
  EXPECT_EQ(summary->title.size(), 159u);
  EXPECT_EQ(summary->title, std::string(saved_chat("c2").at("title").as_string()).substr(0, 159));
  EXPECT_EQ(summary->revision, std::nullopt);
  EXPECT_EQ(common::json::to_string(summary_value(*summary)).find(R"("revision":null)") != std::string::npos, true);
}

TEST_F(RemoteChatsTest, LockedMissingAndUnseenChatsAreRefusedByKind) {
  const remote::Principal elsewhere{.credential_id = {}, .name = "Other", .scopes = {}, .project_ids = {"p2"}};
  // A chat in a project outside the principal's list gives the same error as a chat id that does
  // not exist.
  EXPECT_EQ(lookup_remote_chat(access, elsewhere, "c1").error(), BackendErrorKind::NotFound);
  EXPECT_EQ(lookup_remote_chat(access, phone, "nochat").error(), BackendErrorKind::NotFound);
  locked = true;
  EXPECT_EQ(lookup_remote_chat(access, phone, "c1").error(), BackendErrorKind::Forbidden);
  locked = false;
  const RemoteCoreAccess no_core{.core_cell = nullptr, .app_locked = {}};
  EXPECT_EQ(lookup_remote_chat(no_core, phone, "c1").error(), BackendErrorKind::BackendUnavailable);
}

}  // namespace
}  // namespace brackmoor::engine::remote_access_unit
