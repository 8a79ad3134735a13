/*
 * Checks the access object through which the pets reach the core: it changes their settings, opens
 * a chat and reads names, settings and chat snapshots. The object works over a core's handle cell,
 * so it has to cope with a core that is gone, a lock that engages halfway and a save that fails.
 * The tests bring about each of these and then compare memory, file, host calls and events. The
 * last tests take the reply text and the chat snapshot by themselves, with their exact limits on
 * length and count.
 */
#include "app-core/core/pet_access.h"

#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"
#include "common/text/text.h"

#include <boost/json/serialize.hpp>

namespace brackmoor::core {
namespace {

using testing::CoreTest;

constexpr const char* kPetId = "0f0e2c1a-1b2c-4d5e-8f90-a1b2c3d4e5f6";

// Throws for anything but a JSON object, so a slip in the test data ends the test instead of
// passing for a refused update.
bj::object object_of(std::string_view text) {
  auto parsed = common::json::parse(text);
  if (!parsed || !parsed->is_object()) throw std::runtime_error("test JSON is not an object");
  return std::move(parsed->get_object());
}

std::string text_of(const bj::value& value) { return common::json::to_string(value); }

// Turns a result into text, so that one comparison covers both outcomes. "<ok>" marks a success
// and differs from every error text expected here.
template <class T>
std::string error_of(const std::expected<T, CoreError>& result) {
  return result ? std::string("<ok>") : result.error().display();
}

// Fixture holding the two inputs an access object takes besides the cell: a lock probe and the
// display flag. Both can be changed after the object has been built.
class PetAccessTest : public CoreTest {
 protected:
  /// The access object over the core's own cell, with the probe and flag below.
  PetCoreAccess access_to(const std::shared_ptr<AppCore>& core) {
    // The probe captures the fixture and loads the flag at each call, so a later store is seen.
    // The access object must not be used after the test has ended.
    return PetCoreAccess(core->handle_cell, [this] { return lock_engaged.load(); }, display_flag);
  }

  static bj::value stored_pet_setting(AppCore& core) {
    return read_workspace(core, [](const WorkspaceState& workspace) {
      const bj::value* setting = workspace.settings.if_contains("petAssistant");
      // The marker text keeps a missing setting apart from one that is stored as null.
      return setting ? *setting : bj::value("<absent>");
    });
  }

  static std::string active_ids(AppCore& core) {
    return read_workspace(core, [](const WorkspaceState& workspace) {
      return workspace.active_chat_id.value_or("<none>") + "/" + workspace.active_project_id.value_or("<none>");
    });
  }

  /// Lets every host action succeed with an empty answer, noting its arguments.
  void accept_host_actions() {
    host->actions.on_host_action = [this](const std::string&, const bj::object& args,
                                          const HostActionContext& context) {
      // The note goes into the host's own call list, so its place after the action's entry can be
      // compared too. The suffix appears if any of the three context members is filled.
      host->note("args:" + text_of(args) + (context.chat_id || context.project || context.access ? " with context" : ""));
      return Result<HostActionOutcome>(HostActionOutcome{});
    };
  }

  std::atomic<bool> lock_engaged{false};
  // Shared, because the access object holds the same flag that the test switches.
  std::shared_ptr<std::atomic<bool>> display_flag = std::make_shared<std::atomic<bool>>(false);
};

// Updating the pet settings ----------------------------------------------------------

constexpr const char* kStoredPets = R"({"enabled":false,"selectedId":"","size":1,"position":null,"old":true})";

TEST_F(PetAccessTest, RefusedUpdateLeavesSettingsFileAndWindowAlone) {
  auto workspace = sample_workspace();
  // The stored value differs from every candidate below and has the additional member "old", so
  // even a partial overwrite would show.
  workspace.as_object()["settings"] = bj::object{{"petAssistant", object_of(kStoredPets)}};
  write_workspace(workspace);
  auto core = open();
  // Read after the core is open, so that whatever opening does to the file is not blamed on the
  // refused updates.
  const std::string file_before = data.read("workspace.json");
  // The first members of a valid update, without the braces; cases that need them add the rest
  // with one fault in it.
  const std::string valid_head = std::string(R"("enabled":true,"selectedId":")") + kPetId + R"(")";

  struct Case {
    const char* name;
    std::string settings;
  };
  // Each case breaks one rule: the size has to be a number and 3 is too large, "enabled" has to be
  // present and a boolean, the id has to be in lower case, coordinates have to be whole numbers
  // and a side has to be a known word. The upper-case case has no position, which is no fault in
  // itself.
  const Case cases[] = {
      {"size above two", "{" + valid_head + R"(,"size":3,"position":null})"},
      {"size as text", "{" + valid_head + R"(,"size":"1","position":null})"},
      {"enabled missing", std::string(R"({"selectedId":"","size":1,"position":null})")},
      {"enabled as number", std::string(R"({"enabled":1,"selectedId":"","size":1,"position":null})")},
      {"selected id upper case", R"({"enabled":true,"selectedId":"0F0E2C1A-1B2C-4D5E-8F90-A1B2C3D4E5F6","size":1})"},
      {"position with fraction", "{" + valid_head + R"(,"size":1,"position":{"x":1.5,"y":2}})"},
      {"position side unknown", "{" + valid_head + R"(,"size":1,"position":{"x":1,"y":2,"side":"up"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto access = access_to(core);
    auto result = run(access.update_pet_settings(object_of(c.settings)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), common::CoreErrorKind::Invalid);
    EXPECT_EQ(result.error().display(), "Invalid Pet Assistant settings.");
    EXPECT_EQ(text_of(stored_pet_setting(*core)), kStoredPets);
  }
  // The file has to be the same byte for byte and no event may have gone out, so the refusal comes
  // before both the save and the announcement.
  EXPECT_EQ(data.read("workspace.json"), file_before);
  EXPECT_TRUE(events->taken().empty());
}

TEST_F(PetAccessTest, ClosingAppRefusesOnlyAfterTheMemberChecksPass) {
  auto core = open_sample();
  with_run_state(*core, [&](RunState& run) { run.closing = true; });
  const std::string stored_before = text_of(stored_pet_setting(*core));
  auto access = access_to(core);
  // These values lie at the edge of what is accepted: size 2 passes where 3 is refused, and
  // coordinates may be negative or far off any screen as long as they are whole.
  const auto valid = object_of(std::string(R"({"enabled":true,"selectedId":")") + kPetId +
                               R"(","size":2,"position":{"x":-40,"y":99999,"vertical":"bottom"}})");
  const auto invalid = object_of(R"({"enabled":true,"selectedId":"","size":0.5,"position":null})");

  // The bad value is reported as bad even though the app is closing; only the good one gets as far
  // as the closing check.
  EXPECT_EQ(error_of(run(access.update_pet_settings(invalid))), "Invalid Pet Assistant settings.");
  auto closing = run(access.update_pet_settings(valid));
  ASSERT_FALSE(closing);
  EXPECT_EQ(closing.error().kind(), common::CoreErrorKind::Invalid);
  EXPECT_EQ(closing.error().display(), "The app is closing.");
  EXPECT_EQ(text_of(stored_pet_setting(*core)), stored_before);
  EXPECT_TRUE(events->taken().empty());
}

TEST_F(PetAccessTest, UpdateReplacesTheWholeValueSavesAndSendsOneEvent) {
  auto workspace = sample_workspace();
  workspace.as_object()["settings"] = bj::object{{"petAssistant", object_of(kStoredPets)}};
  write_workspace(workspace);
  auto core = open();
  auto access = access_to(core);
  // Members beyond the four are stored with the rest; a missing position reads as null, which is valid.
  const std::string settings = std::string(R"({"enabled":true,"selectedId":")") + kPetId + R"(","size":1.5})";

  auto result = run(access.update_pet_settings(object_of(settings)));
  ASSERT_TRUE(result) << result.error().display();
  // The text is compared whole: "old" is gone, so the value was replaced and not merged, and no
  // position was written in for the missing one.
  EXPECT_EQ(text_of(stored_pet_setting(*core)), settings);
  EXPECT_EQ(text_of(saved_document().at("settings").at("petAssistant")), settings);
  const auto delivered = events->taken();
  ASSERT_EQ(delivered.size(), 1u);
  // The event carries its type and no settings, so a receiver has to read the new value itself.
  EXPECT_EQ(text_of(delivered[0]), R"({"type":"pets-updated"})");
}

TEST_F(PetAccessTest, FailedSaveIsTheResultAndSendsNoEvent) {
  auto core = open_sample();
  auto access = access_to(core);
  // Blocked only after the core is open, so that the save of the update is the one that fails.
  block_saves();
  auto result = run(access.update_pet_settings(object_of(R"({"enabled":false,"selectedId":"","size":1})")));
  EXPECT_FALSE(result);
  // Counts this one event type alone; other events around a failed save are not ruled out.
  EXPECT_EQ(std::ranges::count(events->types(), std::string("pets-updated")), 0);
  unblock_saves();
}

// Opening a chat ------------------------------------------------------------------------

TEST_F(PetAccessTest, OpenChatActivatesTheChatAndItsProjectAndAnswersTheStateView) {
  auto core = open_sample();
  // The active project starts as p1, so p2 in the results shows that the chat's own project has
  // replaced it.
  with_workspace(*core, [&](WorkspaceState& workspace) { workspace.active_project_id = "p1"; });
  host->clear_calls();
  accept_host_actions();
  auto access = access_to(core);

  auto view = run(access.open_chat("c3"));
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(text_of(view->at("activeChatId")), R"("c3")");
  EXPECT_EQ(text_of(view->at("activeProjectId")), R"("p2")");
  EXPECT_EQ(active_ids(*core), "c3/p2");
  EXPECT_EQ(text_of(saved_document().at("activeChatId")), R"("c3")");
  EXPECT_EQ(text_of(saved_document().at("activeProjectId")), R"("p2")");
  // The shared browser is hidden by an action with empty arguments and no context, and nothing
  // else is asked of the host.
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"host_action:core:shared-browser-hide", "args:{}"}));
  // No event is sent; the caller learns the new state from the view it gets back.
  EXPECT_TRUE(events->taken().empty());
}

TEST_F(PetAccessTest, OpenChatWithoutIdTakesTheActiveChatOrOnlySaves) {
  auto core = open_sample();
  accept_host_actions();
  auto access = access_to(core);

  // No id and no active chat: nothing changes, the workspace is still saved.
  std::filesystem::remove(data / "workspace.json");
  // The file has just been removed, so finding it again below proves that the call saved even with
  // nothing to change.
  auto plain = run(access.open_chat(std::nullopt));
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(active_ids(*core), "<none>/<none>");
  EXPECT_TRUE(data.exists("workspace.json"));
  EXPECT_TRUE(plain->as_object().contains("chats"));

  // Only the chat is set here. The call takes it as the one to open and fills in its project, p2.
  with_workspace(*core, [&](WorkspaceState& workspace) { workspace.active_chat_id = "c3"; });
  ASSERT_TRUE(run(access.open_chat(std::nullopt)));
  EXPECT_EQ(active_ids(*core), "c3/p2");
}

TEST_F(PetAccessTest, OpenChatRefusesInternalAndUnknownChats) {
  auto workspace = sample_workspace();
  // Adds a chat whose internal mark is the native one, next to the sample's own internal chat
  // "agent".
  workspace.as_object()["chats"].as_array().push_back(
      object_of(R"({"id":"session","projectId":"p2","title":"Session","internalNative":true})"));
  workspace.as_object()["activeChatId"] = "c1";
  workspace.as_object()["activeProjectId"] = "p1";
  write_workspace(workspace);
  auto core = open();
  accept_host_actions();
  auto access = access_to(core);

  // Two internal chats and one that does not exist get the same text, so a caller cannot tell a
  // hidden chat from a missing one.
  for (const char* chat_id : {"agent", "session", "nobody"}) {
    SCOPED_TRACE(chat_id);
    auto result = run(access.open_chat(chat_id));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), common::CoreErrorKind::Invalid);
    EXPECT_EQ(result.error().display(), "Chat not found.");
    // The refusal has to come before anything is activated: the earlier pair stays as it was.
    EXPECT_EQ(active_ids(*core), "c1/p1");
  }
  // An active chat that has become internal is refused too.
  with_workspace(*core, [&](WorkspaceState& workspace) { workspace.active_chat_id = "agent"; });
  EXPECT_EQ(error_of(run(access.open_chat(std::nullopt))), "Chat not found.");
}

TEST_F(PetAccessTest, OpenChatWhileLockedFailsBeforeAnyHostAction) {
  auto core = open_sample();
  host->clear_calls();
  auto access = access_to(core);  // no host action handler: any action fails the test

  // The lock is tried in three ways, one at a time: the host's lock state, the core's own locked
  // flag, and a lock state that cannot be read. Each has to be enough by itself to stop the call.
  host->app_lock.lock_state["locked"] = true;
  auto by_host = run(access.open_chat("c3"));
  ASSERT_FALSE(by_host);
  EXPECT_EQ(by_host.error().kind(), common::CoreErrorKind::Locked);

  host->app_lock.lock_state["locked"] = false;
  set_app_locked(*core, true);
  auto by_mirror = run(access.open_chat("c3"));
  ASSERT_FALSE(by_mirror);
  EXPECT_EQ(by_mirror.error().kind(), common::CoreErrorKind::Locked);

  set_app_locked(*core, false);
  // An unreadable lock state is not taken for an unlocked one; the host's error is passed on as it
  // came.
  host->app_lock.on_lock_state = [] { return Result<bj::value>(std::unexpected(CoreError::service("Lock state unavailable."))); };
  EXPECT_EQ(error_of(run(access.open_chat("c3"))), "Lock state unavailable.");

  // Asking for the lock state is not noted among the host calls, so an empty list means that no
  // action was started.
  EXPECT_TRUE(host->calls().empty());
  EXPECT_EQ(active_ids(*core), "<none>/<none>");
}

TEST_F(PetAccessTest, FailingBrowserHideDoesNotStopOpenChat) {
  auto core = open_sample();
  host->actions.on_host_action = [](const std::string&, const bj::object&, const HostActionContext&) {
    return Result<HostActionOutcome>(std::unexpected(CoreError::service("No browser.")));
  };
  auto access = access_to(core);
  auto view = run(access.open_chat("c1"));
  ASSERT_TRUE(view) << view.error().display();
  // The error of the hide action is dropped: the view comes back and the chat is active just as if
  // hiding had worked.
  EXPECT_EQ(active_ids(*core), "c1/p1");
}

TEST_F(PetAccessTest, LockDuringOpenChatFailsAfterTheChatWasActivated) {
  auto core = open_sample();
  // Locks the core while open_chat is waiting for the hide action, that is, after its first look
  // at the lock.
  host->actions.on_host_action = [&core](const std::string&, const bj::object&, const HostActionContext&) {
    set_app_locked(*core, true);
    return Result<HostActionOutcome>(HostActionOutcome{});
  };
  auto access = access_to(core);
  auto result = run(access.open_chat("c3"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), common::CoreErrorKind::Locked);
  // The activation came before the lock and is not undone, neither in memory nor in the file. What
  // the lock holds back is the answer, so no state view is handed out once the app is locked.
  EXPECT_EQ(active_ids(*core), "c3/p2");
  EXPECT_EQ(text_of(saved_document().at("activeChatId")), R"("c3")");
}

// Without a core ----------------------------------------------------------------------

TEST_F(PetAccessTest, WithoutACoreReadersFallBackAndOperationsFail) {
  auto core = open_sample();
  // Keeps the cell beyond the life of its core, which is the state the readers have to cope with.
  auto cell = core->handle_cell;
  with_workspace(*core, [&](WorkspaceState& workspace) {
    workspace.mcp_servers.emplace_back(bj::object{{"id", "m"}});
  });
  // Shows that the reader works over this very cell while the core lives, so the empty list
  // further down can only come from the core being gone.
  EXPECT_EQ(saved_mcp_servers(cell)().size(), 1u);
  // Lets go of the test's hold on the core. The cell must not keep the core alive, and the next
  // line makes sure of that.
  core.reset();
  ASSERT_FALSE(cell->application_core()) << "the test expects the core to be gone";

  // There are three ways to have no core: it has gone, it was never set, or there is not even a
  // cell. All three have to behave alike.
  const auto never_bound = std::make_shared<CoreHandleCell>();
  for (const auto& which : {cell, never_bound, std::shared_ptr<CoreHandleCell>()}) {
    PetCoreAccess access(which, [] { return false; }, display_flag);
    // The readers do not fail without a core: they come back empty, or with a stock name for the
    // assistant. The two operations below report an error, since doing nothing in silence would
    // look like success.
    EXPECT_EQ(access.pet_settings(), std::nullopt);
    EXPECT_EQ(access.assistant_name(), "Assistant");
    EXPECT_EQ(access.chat_snapshot("c1"), std::nullopt);
    EXPECT_EQ(access.active_chat_snapshot(), std::nullopt);
    EXPECT_EQ(access.project_name("p1"), std::nullopt);
    EXPECT_TRUE(saved_mcp_servers(which)().empty());
    auto update = run(access.update_pet_settings(object_of(R"({"enabled":true})")));
    auto open_chat = run(access.open_chat("c1"));
    ASSERT_FALSE(update);
    ASSERT_FALSE(open_chat);
    for (const CoreError& error : {update.error(), open_chat.error()}) {
      EXPECT_EQ(error.kind(), common::CoreErrorKind::Invalid);
      EXPECT_EQ(error.display(), "The application core is not available.");
    }
  }
}

// Readers and probes ---------------------------------------------------------------------

TEST_F(PetAccessTest, ReadersCopyFromTheWorkspace) {
  auto workspace = sample_workspace();
  auto& object = workspace.as_object();
  object["assistant"] = bj::object{{"name", "Wren"}};
  object["activeChatId"] = "c1";
  object["mcpServers"] = bj::array{bj::object{{"id", "a"}}, bj::object{{"id", "b"}}};
  write_workspace(workspace);
  auto core = open();
  auto access = access_to(core);
  // A value the pet service cannot decode is still handed over as it is.
  with_workspace(*core, [&](WorkspaceState& workspace) { workspace.settings["petAssistant"] = "broken"; });

  EXPECT_EQ(text_of(access.pet_settings().value_or("<none>")), R"("broken")");
  EXPECT_EQ(access.assistant_name(), "Wren");
  EXPECT_EQ(access.project_name("p2"), "Docs");
  EXPECT_EQ(access.project_name("gone"), std::nullopt);
  EXPECT_EQ(access.project_name(std::nullopt), std::nullopt);
  ASSERT_TRUE(access.active_chat_snapshot());
  EXPECT_EQ(access.active_chat_snapshot()->chat_id, "c1");
  // saved_mcp_servers gives back a reader, which is called at once here. It answers the stored
  // entries in their order.
  EXPECT_EQ(text_of(saved_mcp_servers(core->handle_cell)()), R"([{"id":"a"},{"id":"b"}])");

  // An active id that names no chat and a missing active id come to the same: there is no
  // snapshot.
  with_workspace(*core, [&](WorkspaceState& workspace) { workspace.active_chat_id = "nobody"; });
  EXPECT_EQ(access.active_chat_snapshot(), std::nullopt);
  with_workspace(*core, [&](WorkspaceState& workspace) { workspace.active_chat_id.reset(); });
  EXPECT_EQ(access.active_chat_snapshot(), std::nullopt);
  with_workspace(*core, [&](WorkspaceState& workspace) { workspace.settings.erase("petAssistant"); });
  // Only a missing setting reads as nothing, unlike the broken value above, which was handed over.
  EXPECT_EQ(access.pet_settings(), std::nullopt);
}

TEST_F(PetAccessTest, PetsShowOnlyWithTheDisplayFlagWhileUnlocked) {
  auto core = open_sample();
  auto access = access_to(core);
  struct Case {
    bool flag;
    bool locked;
    bool shows;
  };
  // The pets show only with the flag on and the lock off. One access object serves all four cases,
  // so both inputs have to be read at each call and not kept from its construction.
  for (const Case c : {Case{false, false, false}, Case{false, true, false}, Case{true, false, true},
                       Case{true, true, false}}) {
    SCOPED_TRACE(std::to_string(c.flag) + "/" + std::to_string(c.locked));
    display_flag->store(c.flag);
    lock_engaged.store(c.locked);
    EXPECT_EQ(access.pets_may_show(), c.shows);
  }
  // Without a lock probe the lock reads as engaged; without a flag the pets stay hidden.
  EXPECT_FALSE(PetCoreAccess(core->handle_cell, nullptr, display_flag).pets_may_show());
  EXPECT_FALSE(PetCoreAccess(core->handle_cell, [] { return false; }, nullptr).pets_may_show());
}

TEST(AppLockProbes, FollowTheLockService) {
  std::atomic<bool> locked{false};
  // Both probes are built before the lock changes, so they have to ask their source again at each
  // call.
  const auto is_locked = app_locked([&] { return locked.load(); });
  const auto is_unlocked = app_unlocked([&] { return locked.load(); });
  EXPECT_FALSE(is_locked());
  EXPECT_TRUE(is_unlocked());
  locked = true;
  EXPECT_TRUE(is_locked());
  EXPECT_FALSE(is_unlocked());
  // With no source to ask, both lean to the locked side: locked answers true and unlocked answers
  // false.
  EXPECT_TRUE(app_locked(nullptr)());
  EXPECT_FALSE(app_unlocked(nullptr)());
}

// The pet chat snapshot ---------------------------------------------------------------------

Message assistant_message(std::string content, std::optional<bj::array> flow = std::nullopt) {
  Message message;
  message.id = "m";
  message.role = "assistant";
  message.content = std::move(content);
  message.flow = std::move(flow);
  return message;
}

TEST(PetReplyText, TakesTheFirstNonBlankParagraphOfTheFlowTextOrContent) {
  // The last block of type text counts, not the last block: "from flow" wins over the earlier text
  // and over the thinking that follows it.
  const bj::array text_last = bj::array{bj::object{{"type", "text"}, {"text", "early"}},
                                        bj::object{{"type", "tool"}, {"text", "tool"}},
                                        bj::object{{"type", "text"}, {"text", "from flow"}},
                                        bj::object{{"type", "thinking"}, {"text", "thought"}}};
  // The last text block holds the number 5. The search does not go back to "early"; the message's
  // content is read instead.
  const bj::array last_text_not_text = bj::array{bj::object{{"type", "text"}, {"text", "early"}},
                                                 bj::object{{"type", "text"}, {"text", 5}}};
  // The bare string in the list is no block at all and has to be passed over without an error.
  const bj::array no_text_block = bj::array{bj::object{{"type", "tool"}, {"text", "tool"}}, bj::value("text")};
  struct Case {
    const char* name;
    std::string content;
    std::optional<bj::array> flow;
    std::string expected;
  };
  // Paragraphs are split at two line feeds, from the left: "\n\n\nafter" gives an empty one and
  // "\nafter", so the third line feed stays with the text. White space beyond ASCII counts as
  // blank too, and the paragraph that is chosen is not trimmed. When all of them are blank, the
  // source comes back whole.
  const Case cases[] = {
      {"flow's last text block wins over content", "content", text_last, "from flow"},
      {"last text block without a text reads content", "content", last_text_not_text, "content"},
      {"flow without a text block reads content", "content", no_text_block, "content"},
      {"empty flow reads content", "content", bj::array(), "content"},
      {"blank paragraph skipped, paragraph kept untrimmed", "\n\n  \n\n line one\nline two \n\nsecond", std::nullopt,
       " line one\nline two "},
      {"unicode white space counts as blank", "\u00a0\u2003\n\nnext", std::nullopt, "next"},
      {"three line feeds split once", "\n\n\nafter", std::nullopt, "\nafter"},
      {"all blank keeps the whole source", " \n\n\t\n\n", std::nullopt, " \n\n\t\n\n"},
      {"empty content", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pet_reply_text(assistant_message(c.content, c.flow)), c.expected);
  }
}

TEST(PetReplyText, CutsAt2048CharactersWithoutSplittingOne) {
  std::string long_text;
  // Each of these characters takes two bytes in UTF-8, so 2100 of them are 4200 bytes. The cut
  // counts characters and leaves 2048 of them, or 4096 bytes; a cut at 2048 bytes would leave only
  // 1024 characters.
  for (int i = 0; i < 2100; ++i) long_text += "\u00e9";
  const std::string reply = pet_reply_text(assistant_message(long_text + "\n\nrest"));
  EXPECT_EQ(reply.size(), 2048u * 2);
  EXPECT_EQ(common::text::count_scalars(reply), 2048u);
  // A text exactly at the limit comes back whole, with nothing cut off and no mark added.
  EXPECT_EQ(pet_reply_text(assistant_message(std::string(2048, 'x'))), std::string(2048, 'x'));
}

class PetSnapshotTest : public CoreTest {};

TEST_F(PetSnapshotTest, HoldsTheLastFourAssistantRepliesOldestFirst) {
  // 600 characters of three bytes each. The notes are cut at 500 characters, so both have to come
  // back as the first 1500 bytes.
  std::string long_note;
  for (int i = 0; i < 600; ++i) long_note += "\u4e2d";
  bj::array messages;
  // Six questions with answers, then a tool message and one more assistant message make seven
  // assistant replies. The last four are a4, a5, a6 and "last"; user and tool messages do not use
  // up a place.
  for (int i = 1; i <= 6; ++i) {
    messages.push_back(bj::object{{"id", "u" + std::to_string(i)}, {"role", "user"}, {"content", "ask"}});
    messages.push_back(bj::object{{"id", "a" + std::to_string(i)}, {"role", "assistant"},
                                  {"content", "answer " + std::to_string(i)}});
  }
  messages.push_back(bj::object{{"id", "tool"}, {"role", "tool"}, {"content", "t"}});
  messages.push_back(bj::object{{"id", "last"},
                                {"role", "assistant"},
                                {"content", "done\n\nmore"},
                                {"status", "paused"},
                                {"error", long_note},
                                {"pauseNotice", long_note}});
  auto workspace = sample_workspace();
  workspace.as_object()["chats"].as_array().push_back(
      bj::object{{"id", "many"}, {"projectId", "p2"}, {"title", "Many"}, {"messages", messages},
                 {"internalAgent", true}});
  write_workspace(workspace);
  auto core = open();

  auto snapshot = pet_chat_snapshot(*core, "many");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->chat_id, "many");
  EXPECT_EQ(snapshot->project_id, "p2");
  EXPECT_EQ(snapshot->title, "Many");
  // An internal chat still gets a snapshot, with the mark set, although open_chat refuses such
  // chats.
  EXPECT_TRUE(snapshot->internal);
  std::vector<std::string> ids;
  for (const auto& reply : snapshot->replies) ids.push_back(reply.message_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a4", "a5", "a6", "last"}));

  const PetReply& older = snapshot->replies[0];
  EXPECT_EQ(older.role, "assistant");
  EXPECT_EQ(older.text, "answer 4");
  // Members that the message does not have stay empty and do not turn into empty text.
  EXPECT_EQ(older.status, std::nullopt);
  EXPECT_EQ(older.error, std::nullopt);
  EXPECT_EQ(older.pause_notice, std::nullopt);

  const PetReply& newest = snapshot->replies[3];
  EXPECT_EQ(newest.text, "done");
  EXPECT_EQ(newest.status, "paused");
  EXPECT_EQ(newest.error, long_note.substr(0, 500 * 3));
  EXPECT_EQ(newest.pause_notice, long_note.substr(0, 500 * 3));
  // The parts hold the same shortened text, "done", and not the full content with its second
  // paragraph.
  EXPECT_EQ(newest.parts, (std::vector<PetContentPart>{{.type = "text", .text = "done"}}));

  // An unknown chat has no snapshot at all, while the known chat c2 without replies has one with
  // an empty list. Fewer than four replies, as in c1, simply make a shorter list.
  EXPECT_EQ(pet_chat_snapshot(*core, "nobody"), std::nullopt);
  auto few = pet_chat_snapshot(*core, "c1");
  ASSERT_TRUE(few);
  EXPECT_FALSE(few->internal);
  ASSERT_EQ(few->replies.size(), 1u);
  EXPECT_EQ(few->replies[0].text, "hi");
  EXPECT_TRUE(pet_chat_snapshot(*core, "c2")->replies.empty());
}

TEST_F(PetSnapshotTest, PauseNoticeOtherThanTextIsLeftOut) {
  auto workspace = sample_workspace();
  workspace.as_object()["chats"].as_array().push_back(object_of(
      R"({"id":"n","projectId":"p1","messages":[{"id":"a","role":"assistant","content":"x","pauseNotice":{"t":1}}]})"));
  write_workspace(workspace);
  auto core = open();
  auto snapshot = pet_chat_snapshot(*core, "n");
  ASSERT_TRUE(snapshot && snapshot->replies.size() == 1);
  // The reply itself is kept; only its notice is dropped, because it is an object and not text.
  EXPECT_EQ(snapshot->replies[0].pause_notice, std::nullopt);
}

}  // namespace
}  // namespace brackmoor::core
