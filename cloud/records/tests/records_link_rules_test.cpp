/*
 * Checks the rules that decide what a link means to its chat: whether it owns a working copy,
 * whether it is one of the chat's selected references, and which links a removal takes out. The
 * links come from rule_link and are plain values in memory. Modes and ids are compared exactly, so
 * near misses in case or prefix must not match.
 */
#include "cloud/records/link_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::cloud {
namespace {

// Sets only what these rules look at; the other members keep their defaults, so such a link is not
// a complete record.
CloudLink rule_link(std::string id, std::string chat, std::string mode, std::optional<std::string> working_path) {
  CloudLink link;
  link.id = std::move(id);
  link.chat_id = std::move(chat);
  link.project_path = "/proj";
  link.mode = std::move(mode);
  link.working_path = std::move(working_path);
  return link;
}

TEST(EditWorkingCopy, OnlyAnEditLinkWithAValidWorkingPathOwnsOne) {
  const CloudLink edit = rule_link("l1", "chat", "edit", ".brackmoor-cloud/l1/a.txt");
  // The owner is made of chat id, project path, working path and link id, in that order.
  EXPECT_EQ(edit_working_copy(edit), (WorkingCopyOwner{"chat", "/proj", ".brackmoor-cloud/l1/a.txt", "l1"}));
  EXPECT_EQ(edit_working_copy(rule_link("l", "chat", "Edit", ".brackmoor-cloud/l/a")), std::nullopt);
  EXPECT_EQ(edit_working_copy(rule_link("l", "chat", "reference", ".brackmoor-cloud/l/a")), std::nullopt);
  EXPECT_EQ(edit_working_copy(rule_link("l", "chat", "edit", std::nullopt)), std::nullopt);
  // Each path breaks the expected shape in its own way: another top folder, the folder alone,
  // backslashes, a leading slash, a ".." step and no text.
  for (const char* path : {"other/l/a", ".brackmoor-cloud", ".brackmoor-cloud\\l\\a", "/.brackmoor-cloud/l/a",
                           ".brackmoor-cloud/../a", ""}) {
    EXPECT_EQ(edit_working_copy(rule_link("l", "chat", "edit", path)), std::nullopt) << path;
  }
}

// All three conditions must hold. Each refused case changes one of them from a link that would
// match; the last uses "b", which is in the set, so only its mode rules it out.
TEST(ChatReferenceLinks, AreSelectedByIdChatAndExactlyTheReferenceMode) {
  const LinkIdSet ids{"a", "b"};
  EXPECT_TRUE(is_chat_reference_link(rule_link("a", "chat", "reference", std::nullopt), ids, "chat"));
  EXPECT_FALSE(is_chat_reference_link(rule_link("c", "chat", "reference", std::nullopt), ids, "chat"));
  EXPECT_FALSE(is_chat_reference_link(rule_link("a", "other", "reference", std::nullopt), ids, "chat"));
  EXPECT_FALSE(is_chat_reference_link(rule_link("a", "chat", "Reference", std::nullopt), ids, "chat"));
  EXPECT_FALSE(is_chat_reference_link(rule_link("b", "chat", "edit", std::nullopt), ids, "chat"));
}

// Ids match as a whole, so dropping "b" leaves "b2". An id that no link has is ignored, and an
// empty set removes nothing.
TEST(DropLinksById, RemovesTheNamedLinksAndKeepsTheOrderOfTheRest) {
  std::vector<CloudLink> links;
  for (const char* id : {"a", "b", "c", "b2", "d"}) links.push_back(rule_link(id, "chat", "edit", std::nullopt));
  drop_links_by_id(links, {"b", "d", "missing"});
  std::vector<std::string> kept;
  for (const CloudLink& link : links) kept.push_back(link.id);
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "c", "b2"}));
  drop_links_by_id(links, {});
  EXPECT_EQ(links.size(), 3u);
  std::vector<CloudLink> none;
  drop_links_by_id(none, {"a"});
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace brackmoor::cloud
