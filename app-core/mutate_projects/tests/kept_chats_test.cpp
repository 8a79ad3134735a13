/*
 * Pins down which chat ids and record names still count as kept, and which of a store's listed
 * chats a sweep may then hand on for removal. The fixture puts a workspace and one archive on disk
 * before the core opens, so the expected sets are drawn from both. The sweep tests pass lambdas
 * for listing and removing that note their calls, which makes the order of listing, reading and
 * removing visible.
 */
#include "app-core/mutate_projects/kept_chats.h"

#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"
#include "app-core/mutate_projects/removed_projects.h"
#include "common/json/json.h"

#include <set>
#include <string>

namespace brackmoor::core {
namespace {

using testing::CoreTest;
namespace fs = std::filesystem;
namespace json = common::json;

/// The sample workspace with what its chats name: "c1" a message with an
/// image and a file, "c2" a queued prompt with both, "c3" a message whose
/// attachments are no records; and an archive of a deleted project whose
/// chat "old" names an image too.
class KeptChatsTest : public CoreTest {
 protected:
  // With damaged_settings, a settings.json holding a lone brace is already in place when the core
  // opens, which gives the load something to report.
  std::shared_ptr<AppCore> open_named(bool damaged_settings = false) {
    bj::value workspace = sample_workspace();
    bj::array& chats = workspace.get_object()["chats"].get_array();
    chats[0].get_object()["messages"].get_array().push_back(
        json::parse(
            R"({"id":"m2","role":"user","content":"see","at":"x","attachments":[{"id":"img-1"},{"id":"file-1","kind":"file"}]})")
            .value());
    chats[1].get_object()["promptQueue"].get_array()[0].get_object()["imageIds"] = bj::array{"img-2"};
    chats[1].get_object()["promptQueue"].get_array()[0].get_object()["fileIds"] = bj::array{"file-2"};
    // None of these three attachments adds a name: one has no id, one is a bare string and one has
    // the number 7 as its id.
    chats[2].get_object()["messages"] =
        json::parse(
            R"([{"id":"m3","role":"user","content":"x","at":"x","attachments":[{"name":"no id"},"text",{"id":7}]}])")
            .value();
    write_workspace(workspace);
    fs::create_directories(data / "removed-projects");
    // The text under "imageIds" is passed over without making the archive unreadable, and "file-9"
    // beside it still counts.
    data.write("removed-projects/p9-1.json",
               R"({"project":{"id":"p9"},"chats":[{"id":"old","messages":[{"id":"m","attachments":[{"id":"img-9"}]}],)"
               R"("promptQueue":[{"fileIds":["file-9"],"imageIds":"not a list"}]}],"removedAt":"x"})");
    if (damaged_settings) data.write("settings.json", "{");
    return open();
  }
};

TEST_F(KeptChatsTest, TheWorkspacesAndTheArchivesChatsAreKeptWithWhatTheirMessagesAndQueuesName) {
  auto core = open_named();
  const KeptChats workspace_only{.chat_ids = {"c1", "c2", "c3", "agent"},
                                 .named_records = {"img-1", "file-1", "img-2", "file-2"}};
  EXPECT_EQ(workspace_kept_chats(*core), workspace_only);
  // The archive adds one chat and two records to the workspace's four and four, giving five ids
  // and six names.
  EXPECT_EQ(read_kept_chats(*core),
            (KeptChats{.chat_ids = {"c1", "c2", "c3", "agent", "old"},
                       .named_records = {"img-1", "file-1", "img-2", "file-2", "img-9", "file-9"}}));
  // An archive that cannot be read whole leaves the kept chats unknown.
  data.write("removed-projects/p8-2.json", R"({"chats":[{"title":"no id"}]})");
  // The core is still open, so the archives are read again on each call; one bad file also
  // discards what the good p9-1.json holds.
  EXPECT_EQ(read_kept_chats(*core), std::nullopt);
}

TEST_F(KeptChatsTest, ASweepHandsOnlyListedChatsThatAreGoneAndReadsTheChatsAfterTheList) {
  auto core = open_named();
  std::vector<std::set<std::string>> removals;
  auto remove = [&](const std::set<std::string>& gone, const KeptChats& kept) {
    removals.push_back(gone);
    EXPECT_TRUE(kept.named_records.contains("img-9"));
    return gone.size();
  };
  // A chat made while the store was listed is read with the kept chats.
  auto list = [&] {
    // Adding the chat inside the listing proves the order: kept chats read before the list would
    // lack "made-meanwhile", and it would be handed on as gone.
    with_workspace(*core, [](WorkspaceState& workspace) {
      Chat made = new_chat_record();
      made.id = "made-meanwhile";
      workspace.chats.push_back(std::move(made));
    });
    return std::set<std::string>{"c1", "old", "made-meanwhile", "gone-1", "gone-2"};
  };
  EXPECT_EQ(sweep_gone_chats(*core, list, remove), 2u);
  // Of five listed ids, three are kept, and the other two arrive together in one call.
  EXPECT_EQ(removals, (std::vector<std::set<std::string>>{{"gone-1", "gone-2"}}));

  // Nothing gone, or nothing listed: nothing is handed on.
  EXPECT_EQ(sweep_gone_chats(
                *core,
                [] {
                  return std::set<std::string>{"c1", "old"};
                },
                remove),
            0u);
  EXPECT_EQ(sweep_gone_chats(
                *core, [] { return std::set<std::string>(); }, remove),
            0u);
  // The count stays at one because remove is not called with an empty set.
  EXPECT_EQ(removals.size(), 1u);
}

TEST_F(KeptChatsTest, NothingIsSweptWhileTheKeptChatsAreUnknown) {
  std::vector<std::string> calls;
  auto list = [&] {
    calls.emplace_back("list");
    return std::set<std::string>{"gone"};
  };
  auto remove = [&](const std::set<std::string>&, const KeptChats&) {
    calls.emplace_back("remove");
    return std::size_t{1};
  };
  {
    auto core = open_named();
    data.write("removed-projects/p8-2.json", "{");
    EXPECT_EQ(sweep_gone_chats(*core, list, remove), 0u);
    EXPECT_EQ(calls, std::vector<std::string>{"list"}) << "an archive that cannot be read";
  }
  // Without the bad archive, the next refusal can rest on the damaged settings alone.
  fs::remove(data / "removed-projects/p8-2.json");
  calls.clear();
  auto core = open_named(true);
  ASSERT_FALSE(core->storage_notices.empty());
  EXPECT_EQ(sweep_gone_chats(*core, list, remove), 0u);
  EXPECT_TRUE(calls.empty()) << "a damaged load is known before anything is listed";
}

}  // namespace
}  // namespace brackmoor::core
