/*
 * Opens an AppCore on a small workspace document and checks what the remote functions let a
 * principal see of its chats, messages, projects and models. `open_with` writes the projects p1
 * and p2 with a test's chats and providers and then opens the core, so the tests go through the
 * stored form and not through structs built by hand. The visibility tests pass a set of project
 * ids as the principal, while the model tests turn a provider and model id into a reference and
 * back.
 */
#include "app-core/core/remote_views.h"

#include "app-core/core/tests/support/core_test.h"
#include "common/text/text.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <map>
#include <string>
#include <vector>

namespace brackmoor::core {
namespace {

using testing::CoreTest;

// Throws instead of asserting, because gtest's ASSERT macros need a function that returns void.
// The exception fails the test that holds the broken JSON.
bj::value parsed(std::string_view text) {
  auto value = common::json::parse(text);
  if (!value) throw std::runtime_error("test JSON does not parse");
  return std::move(*value);
}

// Each message gets the same `at`, so an expected order can come only from the position in the
// array. Without a status the key is left out altogether, which is a different case from a status
// text the core maps to Idle.
bj::object message(std::string_view id, std::string_view role, std::string content,
                   std::optional<std::string_view> status = std::nullopt) {
  bj::object out{{"id", id}, {"role", role}, {"content", content}, {"at", "2026-01-01T00:00:00.000Z"}};
  if (status) out["status"] = *status;
  return out;
}

// `createdAt` is equal for each chat, so newest first in these tests means last in the stored
// array. The title derives from the id: "c1499" becomes "Title c1499".
bj::object chat(std::string_view id, std::string_view project, bj::array messages = {}) {
  return bj::object{{"id", id},
                    {"projectId", project},
                    {"title", std::string("Title ") + std::string(id)},
                    {"createdAt", "2026-01-01T00:00:00.000Z"},
                    {"messages", std::move(messages)}};
}

// Keeps the order of the list, so one comparison checks both which chats were returned and how
// they were sorted.
std::vector<std::string> ids_of(const std::vector<RemoteChatSummary>& chats) {
  std::vector<std::string> ids;
  for (const auto& summary : chats) ids.push_back(summary.id);
  return ids;
}

class RemoteViewsTest : public CoreTest {
 protected:
  /// Projects p1 and p2, no chats yet; `chats` and `providers` are added.
  std::shared_ptr<AppCore> open_with(bj::array chats, bj::array providers = {}) {
    bj::value workspace = parsed(
        R"({"setupComplete":true,"projects":[{"id":"p1","name":"Site","path":"/srv/site","access":"workspace"},)"
        R"({"id":"p2","name":"Docs","path":"/srv/docs","access":"full"}]})");
    // The chats and providers have to be in the document before it is written, since the core is
    // opened on the written workspace.
    workspace.as_object()["chats"] = std::move(chats);
    workspace.as_object()["providers"] = std::move(providers);
    write_workspace(workspace);
    return open();
  }

  // Principals for the tests: one that may see both stored projects, and one without a single
  // permitted project.
  const RemoteProjectIds both{"p1", "p2"};
  const RemoteProjectIds nobody{};
};

// The first message of each chat is completed. A summary that took its status from there, or from
// the newest completed message, would answer Finished for the failed and paused chats too.
TEST_F(RemoteViewsTest, SummaryStatusComesFromTheLastStoredMessage) {
  struct Case {
    const char* name;
    // No value means the message is stored without a status key.
    std::optional<std::string_view> last_status;
    StoredChatStatus status;
  };
  const Case cases[] = {
      {"completed", "completed", StoredChatStatus::Finished},
      {"failed", "failed", StoredChatStatus::Failed},
      {"paused", "paused", StoredChatStatus::Cancelled},
      {"another status", "streaming", StoredChatStatus::Idle},
      {"no status", std::nullopt, StoredChatStatus::Idle},
  };
  bj::array chats;
  for (const Case& c : cases) {
    // The case name doubles as chat id, so the title expected further down is for example "Title
    // paused".
    chats.push_back(chat(c.name, "p1",
                         bj::array{message("first", "assistant", "a", "completed"),
                                   message("last", "assistant", "b", c.last_status)}));
  }
  // A chat without messages is Idle like one with an unmapped status, but has no revision, as the
  // revision is the id of the last message.
  chats.push_back(chat("empty", "p1"));
  auto core = open_with(std::move(chats));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto summary = remote_chat_summary(*core, c.name, both);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->status, c.status);
    EXPECT_EQ(summary->revision, "last");
    EXPECT_EQ(summary->project_id, "p1");
    EXPECT_EQ(summary->title, std::string("Title ") + c.name);
  }
  const auto empty = remote_chat_summary(*core, "empty", both);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, StoredChatStatus::Idle);
  EXPECT_EQ(empty->revision, std::nullopt);
}

// Each refusal gives the same empty result as the id "unknown", so a caller can't learn from the
// answer that a hidden chat exists.
TEST_F(RemoteViewsTest, AChatNotToBeShownLooksLikeAMissingOne) {
  bj::array chats{chat("open", "p1"), chat("other", "p2"), chat("orphan", "gone")};
  // The two internal chats sit in the permitted project p1. Only their flags can be the reason
  // they are refused.
  bj::object agent = chat("agent", "p1");
  agent["internalAgent"] = true;
  bj::object native = chat("native", "p1");
  native["internalNative"] = true;
  chats.push_back(agent);
  chats.push_back(native);
  auto core = open_with(std::move(chats));

  const RemoteProjectIds p1_only{"p1"};
  // Permits the project id that the workspace lacks. The orphan is thus refused because its
  // project is missing, not because the principal lacks the permission.
  const RemoteProjectIds with_gone{"p1", "gone"};
  EXPECT_TRUE(remote_chat_summary(*core, "open", p1_only));
  EXPECT_FALSE(remote_chat_summary(*core, "other", p1_only)) << "a project the principal may not see";
  EXPECT_FALSE(remote_chat_summary(*core, "orphan", with_gone)) << "a project that no longer exists";
  EXPECT_FALSE(remote_chat_summary(*core, "agent", both));
  EXPECT_FALSE(remote_chat_summary(*core, "native", both));
  EXPECT_FALSE(remote_chat_summary(*core, "unknown", both));
  EXPECT_FALSE(remote_chat_summary(*core, "open", nobody)) << "an empty principal sees nothing";
  EXPECT_TRUE(remote_chat_excerpts(*core, nobody).empty());
  EXPECT_TRUE(remote_allowed_projects(*core, nobody).empty());
  EXPECT_TRUE(remote_project_list(*core, nobody).empty());

  // The list of one project does not ask the principal, but leaves internal chats out.
  EXPECT_EQ(ids_of(remote_chat_list(*core, "p1")), (std::vector<std::string>{"open"}));
}

// Stored as old, elsewhere, mid, new, the list comes back reversed and without the chat of p2. An
// unknown project gives an empty list, not an error.
TEST_F(RemoteViewsTest, ChatListIsNewestFirst) {
  auto core = open_with(bj::array{chat("old", "p1"), chat("elsewhere", "p2"), chat("mid", "p1"), chat("new", "p1")});
  EXPECT_EQ(ids_of(remote_chat_list(*core, "p1")), (std::vector<std::string>{"new", "mid", "old"}));
  EXPECT_TRUE(remote_chat_list(*core, "unknown").empty());
}

TEST_F(RemoteViewsTest, ExcerptsKeepTheNewestThousandShownChats) {
  bj::array chats;
  // Odd numbers go to p1 and even ones to p2, so the limit has to hold across projects and not for
  // each one.
  for (int n = 0; n < 1500; ++n) chats.push_back(chat("c" + std::to_string(n), n % 2 ? "p1" : "p2"));
  // Newer than every chat above, and none of them counts against the limit.
  bj::object agent = chat("agent", "p1");
  // Both extra chats are stored last and are left out for different reasons: this one by its flag,
  // the orphan by its missing project, although the principal permits "gone".
  agent["internalAgent"] = true;
  chats.push_back(agent);
  chats.push_back(chat("orphan", "gone"));
  auto core = open_with(std::move(chats));
  const RemoteProjectIds with_gone{"p1", "p2", "gone"};
  const auto excerpts = remote_chat_excerpts(*core, with_gone);
  // 1499 down to 500 makes 1000 chats. Had the two hidden ones used up places, only 998 would be
  // left and the list would end at c502.
  ASSERT_EQ(excerpts.size(), kRemoteExcerptLimit);
  EXPECT_EQ(excerpts.front().chat_id, "c1499");
  EXPECT_EQ(excerpts.back().chat_id, "c500");
  // These chats hold no messages, so the fixed text stands in for a reply.
  EXPECT_EQ(excerpts.front().excerpt, "Ready when you are.");
  EXPECT_EQ(excerpts.front().chat_title, "Title c1499");
  EXPECT_EQ(excerpts.front().project_id, "p1");
}

// In the chat "long" the user has the last word, and still the excerpt comes from a2: later user
// messages are passed over, and the older reply a1 is not used.
TEST_F(RemoteViewsTest, AnExcerptIsTheLastAssistantReplyCut) {
  const std::string long_reply(300, 'z');
  // Two bytes a character: the cut counts characters, not bytes.
  std::string accented;
  for (int n = 0; n < 300; ++n) accented += "\xc3\xa9";
  auto core = open_with(bj::array{
      chat("long", "p1", bj::array{message("a1", "assistant", "older"), message("a2", "assistant", long_reply),
                                   message("u1", "user", "question")}),
      chat("accented", "p1", bj::array{message("a1", "assistant", accented, "failed")}),
      chat("blank", "p1", bj::array{message("a1", "assistant", ""), message("u1", "user", "more?")}),
      chat("asked", "p1", bj::array{message("u1", "user", "hello"), message("t1", "tool", "output")}),
  });
  // Keyed by chat id so that the checks don't depend on the list's order. The size is asserted
  // first because `operator[]` would quietly add an empty entry for a chat that is missing.
  std::map<std::string, RemoteChatExcerpt> by_chat;
  for (auto& excerpt : remote_chat_excerpts(*core, both)) by_chat[excerpt.chat_id] = excerpt;
  ASSERT_EQ(by_chat.size(), 4u);
  EXPECT_EQ(by_chat["long"].excerpt, long_reply.substr(0, 220));
  // 220 characters of two bytes each make 440 bytes. A cut at 220 bytes would keep only 110
  // characters.
  EXPECT_EQ(by_chat["accented"].excerpt, accented.substr(0, 440));
  EXPECT_EQ(by_chat["accented"].status, StoredChatStatus::Failed);
  // An empty reply is still a reply and gives an empty excerpt. The fixed text is only for chats
  // without an assistant message, such as "asked", where a tool message does not count as one.
  EXPECT_EQ(by_chat["blank"].excerpt, "");
  EXPECT_EQ(by_chat["asked"].excerpt, "Ready when you are.");
}

// Offset and limit apply after the system and tool messages are dropped and the rest is reversed.
// The seven stored messages leave u3, a2, u2, a1, u1, so offset 2 with limit 3 skips u3 and a2 and
// returns the other three.
TEST_F(RemoteViewsTest, AMessagePageCountsAndTakesOnlyUserAndAssistantMessagesNewestFirst) {
  std::string huge;
  for (int n = 0; n < 50'000; ++n) huge += "\xe6\xbc\xa2";  // three bytes a character
  auto core = open_with(bj::array{
      chat("c", "p1",
           bj::array{message("u1", "user", "one"), message("s1", "system", "rules"), message("a1", "assistant", "two"),
                     message("u2", "user", "three"), message("t1", "tool", "output"),
                     message("a2", "assistant", "four"), message("u3", "user", "five")}),
      chat("big", "p1", bj::array{message("a1", "assistant", huge)}),
  });
  struct Case {
    std::uint64_t offset;
    std::uint64_t limit;
    std::vector<std::string> ids;
  };
  // An offset at or past the total, or a limit of zero, gives an empty page and not a missing one,
  // and the total stays 5.
  const Case cases[] = {
      {0, 50, {"u3", "a2", "u2", "a1", "u1"}},
      {2, 3, {"u2", "a1", "u1"}},
      {1, 2, {"a2", "u2"}},
      {5, 10, {}},
      {99, 10, {}},
      {0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.limit));
    const auto page = remote_chat_messages(*core, "c", c.offset, c.limit);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, 5u);
    std::vector<std::string> ids;
    for (const auto& entry : page->messages) ids.push_back(entry.id);
    EXPECT_EQ(ids, c.ids);
  }
  const auto page = remote_chat_messages(*core, "c", 2, 3);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->messages[0], (RemoteMessageEntry{.id = "u2", .assistant = false, .content = "three"}));
  EXPECT_EQ(page->messages[1], (RemoteMessageEntry{.id = "a1", .assistant = true, .content = "two"}));

  const auto big = remote_chat_messages(*core, "big", 0, 1);
  ASSERT_TRUE(big && big->messages.size() == 1);
  // The 50,000 characters are cut to 48,000, which at three bytes each is 144,000 bytes. The
  // scalar count below shows that the limit is in characters.
  EXPECT_EQ(big->messages[0].content.size(), 48'000u * 3);
  EXPECT_EQ(common::text::count_scalars(big->messages[0].content), kRemoteMessageCharacters);
  // Only an unknown chat gives no page at all, which keeps it apart from a page without messages.
  EXPECT_FALSE(remote_chat_messages(*core, "unknown", 0, 1));
}

class RemoteModelsTest : public RemoteViewsTest {
 protected:
  std::shared_ptr<AppCore> open_models() {
    // Holds one disabled model, one disabled provider, and two providers that share both the id
    // "twin" and the model id "same". The twins therefore have the same model reference and differ
    // only in name and in the efforts they list.
    return open_with(bj::array{}, parsed(R"([
      {"id":"ol","kind":"ollama","protocol":"ollama","mode":"local","name":"Ollama","url":"http://127.0.0.1:9",
       "command":"","models":[
         {"id":"m1","name":"Model One","efforts":[],"tools":true},
         {"id":"m2","name":"","efforts":["low","high"],"tools":true},
         {"id":"off","name":"Off","efforts":[],"tools":true,"enabled":false}]},
      {"id":"hidden","kind":"ollama","protocol":"ollama","mode":"local","name":"Hidden","url":"http://127.0.0.1:9",
       "command":"","enabled":false,"models":[{"id":"m1","name":"Model One","efforts":[],"tools":true}]},
      {"id":"twin","kind":"ollama","protocol":"ollama","mode":"local","name":"First twin","url":"http://127.0.0.1:9",
       "command":"","enabled":"yes","models":[{"id":"same","name":"Same","efforts":["low"],"tools":true}]},
      {"id":"twin","kind":"ollama","protocol":"ollama","mode":"local","name":"Second twin","url":"http://127.0.0.1:9",
       "command":"","models":[{"id":"same","name":"Same","efforts":["high"],"tools":true}]}
    ])")
                                   .as_array());
  }
};

TEST_F(RemoteModelsTest, TheListSkipsDisabledProvidersAndModels) {
  auto core = open_models();
  // Pins the reference to a literal. The other checks call `remote_model_id` themselves and would
  // still pass if its derivation changed.
  EXPECT_EQ(remote_model_id("ol", "m1"), "eefa13ef68f973a5ebd56a70753961f67b0816952b737baab64f319456dd8c34");
  const auto models = remote_model_list(*core);
  // Two models of "ol" and one from each twin: the list does not merge entries with equal
  // references.
  ASSERT_EQ(models.size(), 4u);
  EXPECT_EQ(models[0], (RemoteModelEntry{.reference = remote_model_id("ol", "m1"),
                                         .display_name = "Model One \u00b7 Ollama",
                                         .allowed_efforts = {}}));
  // The model's name is empty, so its id is shown in front of the provider's name.
  EXPECT_EQ(models[1], (RemoteModelEntry{.reference = remote_model_id("ol", "m2"),
                                         .display_name = "m2 \u00b7 Ollama",
                                         .allowed_efforts = {"low", "high"}}));
  EXPECT_EQ(models[2].display_name, "Same \u00b7 First twin") << "an \"enabled\" other than false keeps it";
  EXPECT_EQ(models[3].display_name, "Same \u00b7 Second twin");
}

TEST_F(RemoteModelsTest, AReferenceResolvesToTheFirstEnabledModelWithItsEffort) {
  auto core = open_models();
  struct Case {
    const char* name;
    std::string reference;
    // No effort and an empty effort are separate inputs, but both resolve to an empty effort.
    std::optional<std::string> effort;
    // No value means the reference is refused. A bad effort refuses the whole reference and does
    // not fall back to the model without an effort.
    std::optional<ResolvedRemoteModel> resolved;
  };
  const Case cases[] = {
      {"no effort", remote_model_id("ol", "m2"), std::nullopt, ResolvedRemoteModel{"ol", "m2", ""}},
      {"the empty effort, though efforts are listed", remote_model_id("ol", "m2"), "",
       ResolvedRemoteModel{"ol", "m2", ""}},
      {"a listed effort", remote_model_id("ol", "m2"), "high", ResolvedRemoteModel{"ol", "m2", "high"}},
      {"an effort not listed", remote_model_id("ol", "m2"), "max", std::nullopt},
      {"a model without efforts", remote_model_id("ol", "m1"), "low", std::nullopt},
      {"a disabled model", remote_model_id("ol", "off"), std::nullopt, std::nullopt},
      {"a disabled provider's model", remote_model_id("hidden", "m1"), std::nullopt, std::nullopt},
      {"an unknown reference", std::string(64, '0'), std::nullopt, std::nullopt},
      {"the first twin's effort", remote_model_id("twin", "same"), "low", ResolvedRemoteModel{"twin", "same", "low"}},
      // The first match decides: the second twin, which lists it, is not tried.
      {"the second twin's effort", remote_model_id("twin", "same"), "high", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_remote_model(*core, c.reference, c.effort), c.resolved);
  }
}

TEST_F(RemoteViewsTest, ProjectsArePermittedOnesInStoredOrder) {
  auto core = open_with(bj::array{});
  // The id "gone" is dropped without an error, and the result is p1 before p2 as in the workspace,
  // whatever order the caller named them in.
  const auto projects = remote_project_list(*core, RemoteProjectIds{"p2", "p1", "gone"});
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[0].id, "p1");
  EXPECT_EQ(projects[0].path, "/srv/site");
  EXPECT_EQ(projects[1].id, "p2");
  // This view gives a project's id and name, whereas the list above also carries its path.
  EXPECT_EQ(remote_allowed_projects(*core, RemoteProjectIds{"p2"}),
            (std::vector<RemoteProjectEntry>{{.id = "p2", .name = "Docs"}}));

  // An empty set names no missing project, so the answer is true. One unknown id is enough to make
  // it false, even beside a known one.
  EXPECT_TRUE(remote_projects_exist(*core, RemoteProjectIds{}));
  EXPECT_TRUE(remote_projects_exist(*core, RemoteProjectIds{"p1", "p2"}));
  EXPECT_FALSE(remote_projects_exist(*core, RemoteProjectIds{"p1", "gone"}));
}

}  // namespace
}  // namespace brackmoor::core
