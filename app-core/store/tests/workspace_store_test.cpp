/*
 * Runs the real store on scratch folders and checks what it loads, encodes and saves, mostly by
 * comparing file bytes. A typical test writes files by hand, loads them, encodes or saves the
 * records, then reads the folder again. The records and the bookkeeping of one load travel
 * together, because the bookkeeping carries members of settings.json that the store does not know.
 * Later tests record or stop the steps of a save, limit file sizes or put something odd in
 * settings.json's place, and tell from the outcome variant how far the save got.
 */
#include "app-core/store/settings_registry.h"
#include "app-core/store/store_files.h"
#include "app-core/store/workspace_store.h"
#include "app-core/store/tests/support/store_test_support.h"

#include "common/json/json.h"
#include "common/testing/source_file.h"
#include "common/testing/json_text.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace brackmoor::core {
namespace {

using testing::DataFolder;
namespace json = common::json;
namespace fs = std::filesystem;

using common::testing::parse;

// Loads a folder that is expected to be readable. It throws on failure because ASSERT macros work
// only in functions returning void; the exception then fails the running test with the store's own
// text. A test that wants to look at the error calls load_workspace itself.
LoadedWorkspace load(const DataFolder& folder, std::optional<fs::path> skills = std::nullopt) {
  auto loaded = load_workspace(folder.path(), skills);
  if (!loaded) throw std::runtime_error(loaded.error().text());
  return std::move(*loaded);
}

// Encodes and saves; the save must succeed.
void save(const DataFolder& folder, const WorkspaceState& workspace, StoreBookkeeping& bookkeeping) {
  // An ASSERT that fails here returns from this helper alone, so the calling test goes on with the
  // checks after it. No control is passed, hence no settings memo takes part in these saves.
  auto documents = encode_store_documents(workspace, bookkeeping);
  ASSERT_TRUE(documents);
  auto outcome = save_store_documents(folder.path(), documents->workspace_json, documents->settings_json, 1);
  ASSERT_TRUE(std::holds_alternative<StoreSaved>(outcome));
}

// Finds a setting by its registry path and returns a pointer into the view, which must outlive it,
// or null when some part of the path is missing. "user.name" starts at the view's own member
// "user"; "appearance.uiScale" finds no "appearance" there, moves into the "settings" map and goes
// on from that point. A view without a settings map makes at() throw.
const bj::value* setting_in(const bj::object& view, std::string_view path) {
  // The view is the workspace document: follow the dotted path, through the
  // settings map where the first key is not a workspace member.
  const bj::object* object = &view;
  std::string_view rest = path;
  bool first = true;
  for (;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view key = rest.substr(0, dot);
    // The fallback is tried for the first key alone. A deeper key that is missing ends the search
    // with null instead of being looked up in the settings map again.
    if (first && !object->contains(key)) object = &object->at("settings").get_object();
    first = false;
    const bj::value* value = object->if_contains(key);
    // Without a dot, key was the whole of rest, so this is the end of the path and the value is
    // the answer, null pointer included. A key missing halfway ends the walk here too, before
    // value is used below.
    if (dot == std::string_view::npos || !value) return value;
    // if_object gives null for a string, number or array, so a path that leads through something
    // other than an object counts as absent rather than throwing.
    object = value->if_object();
    if (!object) return nullptr;
    rest.remove_prefix(dot + 1);
  }
}

// Gives a setting's effective value as JSON text, so strings keep their quotes ("\"You\"") and
// "<absent>" cannot be mistaken for a JSON null. The view is held in a local because the pointer
// from setting_in leads into it. The name must be one the registry knows, since the result of
// find_setting is used unchecked.
std::string setting_text(const LoadedWorkspace& loaded, std::string_view name) {
  const bj::object view = build_state_view(loaded.workspace, {});
  const bj::value* value = setting_in(view, find_setting(name)->path);
  return value ? json::to_string(*value) : "<absent>";
}

// A workspace document as a person might leave it, with two chats.
std::string sample_document(std::string_view title = "First") {
  // The title is pasted into the JSON as it stands, so a caller passes it already escaped. Some
  // tests splice members in just before the last brace or look for exact runs of this text, so a
  // change in member order or spacing here reaches them as well.
  return R"({"setupComplete":true,"user":{"name":"Ada","avatar":""},"providers":[{"id":"p1","kind":"ollama","protocol":"ollama","mode":"local","name":"Local","url":"http://localhost:11434","command":"","models":[{"id":"m1","name":"","efforts":[],"contextWindow":8192,"tools":true}]}],)"
         R"("selection":{"providerId":"p1","modelId":"m1","effort":""},"projects":[{"id":"pr1","name":"Site","path":"/home/ada/site","access":"workspace","gitProviderId":null}],)"
         R"("chats":[{"id":"c1","projectId":"pr1","title":")" +
         std::string(title) +
         R"(","messages":[{"id":"u1","role":"user","content":"hi","at":"2026-12-16T10:00:00.000Z"},{"id":"a1","role":"assistant","content":"hello","status":"completed","usageTotals":{"input":3},"at":"2026-12-16T10:00:01.000Z","stopReason":"end"}],"createdAt":"2026-12-16T10:00:00.000Z","managedWorktree":{"id":"w"}},)"
         R"({"id":"c2","projectId":"pr1","title":"Second","messages":[],"createdAt":"2026-12-16T11:00:00.000Z","queuePaused":true}],)"
         R"("activeChatId":"c1","usageLimits":{"pauseAtPercent":7,"smartAutoComplete":true,"cutoffDefaultRevision":2},)"
         R"("settings":{"appearance":{"palette":"kin","uiScale":110,"chatScale":100,"animatedStars":false},"remoteAccess":{"enabled":false}},"futureMember":[1,2]})";
}

// ---------------------------------------------------------------------------

TEST(WorkspaceStore, FirstStartGivesTheDefaultsAndTheSavedFilesReadBackToTheSameBytes) {
  // An empty folder stands for a first start: neither document is there, and that alone causes no
  // notice and no warning.
  DataFolder folder;
  LoadedWorkspace first = load(folder);
  EXPECT_TRUE(first.notices.empty());
  EXPECT_TRUE(first.setting_warnings.empty());
  EXPECT_EQ(setting_text(first, "user.name"), "\"You\"");
  EXPECT_EQ(setting_text(first, "appearance.palette"), "\"brackmoor\"");
  EXPECT_EQ(setting_text(first, "git.identity"), R"({"name":"","email":""})");
  EXPECT_EQ(setting_text(first, "context.layers"),
            R"({"bio":2048,"global":1024,"project":1536,"skills":4096,"history":15,"chat":55,"tools":30})");
  save(folder, first.workspace, first.bookkeeping);
  EXPECT_FALSE(folder.exists(kPersistIntentFile));

  const std::string workspace_bytes = folder.read(kWorkspaceFile);
  const std::string settings_bytes = folder.read(kSettingsFile);
  LoadedWorkspace second = load(folder);
  // Encoded from what the second load read, with that load's own bookkeeping, and compared with
  // the files as the first save left them. A default that was filled in at loading but written
  // differently, or a member that changed its place, would show up as a byte difference.
  auto again = encode_store_documents(second.workspace, second.bookkeeping);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->workspace_json, workspace_bytes);
  EXPECT_EQ(again->settings_json, settings_bytes);
  // settings.json: the schema, the defaults revision and the 40 values in registry order.
  bj::object settings = parse(settings_bytes).get_object();
  EXPECT_EQ(settings.at("schemaVersion"), 1);
  EXPECT_EQ(settings.at("revision"), 2);
  const bj::object& values = settings.at("values").get_object();
  ASSERT_EQ(values.size(), 40u);
  std::size_t i = 0;
  // Both sides are walked with one index, so a setting out of place fails even when all the names
  // are present. The size check above bounds how far the index runs.
  for (const auto& member : values) EXPECT_EQ(member.key(), setting_registry()[i++].name);
}

// The start takes the leftovers of the writers' own naming below the data
// folder, and nothing a user named: attachment copies keep the name of
// their attachment, whatever it looks like.
TEST(WorkspaceStore, TheStartSweepTakesTheWritersLeftoversAndLeavesUserNamedFiles) {
  DataFolder folder;
  const std::string uuid = "0f8b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d";
  // One example for each shape of name: a bare version 4 UUID at the top or in a project's folder,
  // the same UUID behind a fixed prefix, a target's file name followed by two numbers, and a
  // target's file name followed by a UUID several folders down.
  const std::vector<std::string> leftovers = {
      uuid + ".tmp",
      "projects/p1/" + uuid + ".tmp",
      "vault/.brackmoor-private-" + uuid + ".tmp",
      "model-directory-" + uuid + ".tmp",
      "saved-changes/index.json.4242-1735660800123456789.tmp",
      "files/a/b/c/d/record.json." + uuid + ".tmp",
  };
  const std::string copies = "open-with-copies/1a2b3c4d-5e6f-4a7b-9c8d-0e1f2a3b4c5d/";
  // Near misses. Some have a leftover's exact shape but lie in a folder whose names are not the
  // store's to judge. Others differ in one detail: numbers that are too short, an unknown prefix
  // before the UUID, a UUID whose version digit is 1 instead of 4, a first number with a leading
  // zero, or a second number of 14 digits where the leftover has 19.
  const std::vector<std::string> kept = {
      copies + "backup.2024-05.tmp",
      copies + uuid + ".tmp",
      copies + "notes.4242-1735660800123456789.tmp",
      // The desktop program's web views write their own files.
      "web-view/data/storage/" + uuid + ".tmp",
      "backup.2024-05.tmp",
      "files/notes.1-2.tmp",
      "files/report-" + uuid + ".tmp",
      "files/0f8b1c2d-3e4f-1a5b-8c6d-7e8f9a0b1c2d.tmp",
      "files/index.json.04242-1735660800123456789.tmp",
      "files/index.json.4242-17356608001234.tmp",
  };
  for (const std::string& name : leftovers) {
    // The output stream does not create missing folders, and the write helper does not report a
    // failed open. Without this step a leftover would not exist to begin with, and the check that
    // it is gone would pass for nothing.
    fs::create_directories((folder / name).parent_path());
    folder.write(name, "left by a killed write");
  }
  for (const std::string& name : kept) {
    fs::create_directories((folder / name).parent_path());
    folder.write(name, "the user's");
  }

  (void)load(folder);

  for (const std::string& name : leftovers) EXPECT_FALSE(folder.exists(name)) << name;
  // Reading the content back shows that the file was neither removed nor emptied.
  for (const std::string& name : kept) EXPECT_EQ(folder.read(name), "the user's") << name;
}

// Starts from a document in a person's own form, with no settings.json beside it, so the named
// settings asserted below come out of workspace.json. The first save brings the text into the
// store's form, and from then on the bytes must stay the same.
TEST(WorkspaceStore, AWrittenWorkspaceKeepsEveryMemberAndItsOrderThroughLoadAndSave) {
  DataFolder folder;
  folder.write(kWorkspaceFile, sample_document());
  LoadedWorkspace loaded = load(folder);
  EXPECT_TRUE(loaded.notices.empty());
  EXPECT_TRUE(loaded.setting_warnings.empty());
  save(folder, loaded.workspace, loaded.bookkeeping);
  const std::string written = folder.read(kWorkspaceFile);
  // Unknown members survive, after the record's own.
  EXPECT_NE(written.find(R"("stopReason":"end")"), std::string::npos);
  EXPECT_NE(written.find(R"("managedWorktree":{"id":"w"})"), std::string::npos);
  EXPECT_NE(written.find(R"("remoteAccess":{"enabled":false})"), std::string::npos);
  // Checking the end of the text, and not merely that the member occurs, pins its place: an
  // unknown top-level member comes after those the store writes itself.
  EXPECT_TRUE(written.ends_with(R"("futureMember":[1,2]})"));
  EXPECT_EQ(setting_text(loaded, "appearance.uiScale"), "110");
  EXPECT_EQ(setting_text(loaded, "usageLimits.pauseAtPercent"), "7");

  // The store's own output comes back byte for byte, settings.json too.
  LoadedWorkspace again = load(folder);
  auto documents = encode_store_documents(again.workspace, again.bookkeeping);
  ASSERT_TRUE(documents);
  EXPECT_EQ(documents->workspace_json, written);
  EXPECT_EQ(documents->settings_json, folder.read(kSettingsFile));
  // A save keeps the previous documents as .bak.
  save(folder, again.workspace, again.bookkeeping);
  EXPECT_EQ(folder.read(kWorkspaceBackup), written);
}

// The records' fixture: every kind of record, unknown members at each level.
std::string records_fixture() {
  // Three parent_path steps lead from this file through tests and store up to app-core, so the
  // fixture is app-core/records/tests/fixtures/workspace.json. If it cannot be opened the result
  // is an empty string, so a test checks the text or the loaded chats before relying on it.
  const fs::path fixture = common::testing::source_file(__FILE__).parent_path().parent_path().parent_path() / "records" / "tests" /
                           "fixtures" / "workspace.json";
  std::ifstream in(fixture, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fixture itself is not the byte reference, because two of its settings are refused and reset
// at loading. The first save produces the reference, and later loads and saves are compared with
// that.
TEST(WorkspaceStore, ARealisticWorkspaceComesBackByteForByteOnceWritten) {
  const std::string text = records_fixture();
  ASSERT_FALSE(text.empty());
  DataFolder folder;
  folder.write(kWorkspaceFile, text);
  LoadedWorkspace first = load(folder);
  EXPECT_TRUE(first.notices.empty());
  // An avatar that is not a PNG data text and a chat scale of 100.5 are
  // refused and reset.
  EXPECT_EQ(first.setting_warnings, (std::vector<std::string>{"assistant.avatar", "appearance.chatScale"}));
  save(folder, first.workspace, first.bookkeeping);
  const std::string workspace_bytes = folder.read(kWorkspaceFile);
  const std::string settings_bytes = folder.read(kSettingsFile);
  // Written straight from the records, the file is the tree form's text,
  // whatever room was taken for it beforehand.
  EXPECT_EQ(workspace_bytes, json::to_string(workspace_to_value(first.workspace)));
  // The last argument is how much room to take for the text. One byte forces the buffer to grow,
  // the exact size is just enough and three times the size leaves a lot over; none of this may
  // show in the bytes.
  for (std::size_t room : {std::size_t{1}, workspace_bytes.size(), workspace_bytes.size() * 3}) {
    auto documents = encode_store_documents(first.workspace, first.bookkeeping, room);
    ASSERT_TRUE(documents);
    EXPECT_EQ(documents->workspace_json, workspace_bytes);
    EXPECT_EQ(documents->settings_json, settings_bytes);
  }
  // The first load reported two refused settings. Their defaults are in the files now, so these
  // loads have nothing to warn of. The second round starts from files that the first round wrote,
  // which catches a change that takes more than one save to appear.
  for (int round = 0; round < 2; ++round) {
    LoadedWorkspace again = load(folder);
    EXPECT_TRUE(again.setting_warnings.empty());
    EXPECT_EQ(again.workspace, first.workspace);
    save(folder, again.workspace, again.bookkeeping);
    EXPECT_EQ(folder.read(kWorkspaceFile), workspace_bytes);
    EXPECT_EQ(folder.read(kSettingsFile), settings_bytes);
  }
  // Only the named settings changed from the fixture: everything else is there.
  EXPECT_NE(workspace_bytes.find(R"("autoCommit":false,"authorName":"Mira")"), std::string::npos);
  EXPECT_NE(workspace_bytes.find(R"("lastOpenedAt":"2025-03-03T08:00:00.000Z"})"), std::string::npos);
}

// A save copies the records and encodes the copy once the core is free
// again: the texts are those of the records as they were when the copy was
// taken, whatever changes them afterwards.
TEST(WorkspaceStore, ASnapshotEncodesToTheBytesOfTheRecordsItWasTakenFrom) {
  DataFolder folder;
  folder.write(kWorkspaceFile, records_fixture());
  LoadedWorkspace loaded = load(folder);
  // At least two chats are needed because the last one is dropped below while a reference to the
  // first is still in use.
  ASSERT_GE(loaded.workspace.chats.size(), 2u);
  // Encoded before anything changes, this is the text the snapshot has to give later.
  const auto expected = encode_store_documents(loaded.workspace, loaded.bookkeeping);
  ASSERT_TRUE(expected);
  auto snapshot = snapshot_store(loaded.workspace, loaded.bookkeeping);
  ASSERT_TRUE(snapshot);

  // Each edit reaches a different level that the copy might still share with the live records: a
  // message's content, the length of a message list, the list of chats, the settings map and the
  // bookkeeping. Take care to keep an edit for each level when changing this test.
  Chat& first = loaded.workspace.chats.front();
  first.messages.front().content = "changed after the copy";
  first.messages.push_back(first.messages.front());
  loaded.workspace.chats.pop_back();
  loaded.workspace.settings["late"] = true;
  loaded.bookkeeping.unknown_members["late"] = true;

  auto documents = encode_store_documents(snapshot->workspace, snapshot->bookkeeping);
  ASSERT_TRUE(documents);
  EXPECT_EQ(documents->workspace_json, expected->workspace_json);
  EXPECT_EQ(documents->settings_json, expected->settings_json);
  // Shows that the edits do reach both texts when the live records are encoded. Without this, the
  // snapshot could match simply because the edits had no effect.
  auto changed = encode_store_documents(loaded.workspace, loaded.bookkeeping);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->workspace_json.find("changed after the copy"), std::string::npos);
  EXPECT_NE(changed->settings_json.find("\"late\":true"), std::string::npos);
}

// The state view as a tree and as text written from the records: the same
// bytes, the view's own members last, and a workspace member of the same
// name giving way to them.
TEST(WorkspaceStore, TheStateViewIsTheSameAsTreeAndAsText) {
  DataFolder folder;
  std::string document = sample_document(R"(Quote \" and \u00e9)");
  // The insertion point is the final brace, so both members become unknown members of the
  // workspace that share a name with members of the view. The stale values must give way to the
  // view's own, and stored runningChats must not follow futureMember even when the inputs name no
  // running chats.
  document.insert(document.size() - 1, R"(,"appVersion":"stale","runningChats":["old"])");
  folder.write("workspace.json", document);
  LoadedWorkspace loaded = load(folder);
  ASSERT_TRUE(loaded.notices.empty());
  const std::vector<std::string> warnings = {"user.name", "git.\"odd\""};
  // The dash is not ASCII and goes out as plain UTF-8, while the line break here and the quotes in
  // the warning above are escaped. The expected tail below spells out both.
  const std::vector<std::string> notices = {"workspace.json could not be read \u2013 kept.\n"};
  const std::vector<std::string> running = {"c2", "c1"};
  // The inputs hold pointers or references to the lists above in at least one case, so those lists
  // are declared before the cases and live as long as they do.
  struct Case {
    const char* name;
    StateViewInputs inputs;
    const char* tail;
  };
  const Case cases[] = {
      {"empty inputs", {}, R"("futureMember":[1,2],"appVersion":"","settingWarnings":[],"storageNotices":[]})"},
      {"every input",
       {.app_version = "1.4.0", .setting_warnings = warnings, .storage_notices = notices, .running_chats = &running},
       R"("futureMember":[1,2],"appVersion":"1.4.0","settingWarnings":["user.name","git.\"odd\""],)"
       R"("storageNotices":["workspace.json could not be read – kept.\n"],"runningChats":["c2","c1"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = write_state_view(loaded.workspace, c.inputs);
    EXPECT_EQ(text, json::to_string(build_state_view(loaded.workspace, c.inputs)));
    EXPECT_TRUE(text.ends_with(c.tail)) << text;
    // Parsers usually accept a repeated key, and the check of the tail would not notice an earlier
    // one. Rejecting duplicates proves that a stored member and the view's member of the same name
    // were not both written.
    json::ParseOptions strict;
    strict.duplicates = json::DuplicateKeys::Reject;
    EXPECT_TRUE(json::parse(text, strict).has_value()) << text;
    // Appended after text already there, in room too small or large enough.
    for (const std::size_t room : {std::size_t{0}, text.size() + 64}) {
      // The text in front is an unfinished object of 20 bytes, and the view is appended as the
      // value of its last member. Room of 0 makes the string grow on the way; the view's size plus
      // 64 holds both parts without growing.
      std::string event = R"({"type":"x","state":)";
      event.reserve(room);
      EXPECT_TRUE(append_state_view(event, loaded.workspace, c.inputs));
      EXPECT_EQ(event, R"({"type":"x","state":)" + text);
    }
    // A limit the view fits exactly lets it through; one byte less leaves
    // the text as it was, however much room it has.
    for (const std::size_t room : {std::size_t{0}, text.size() * 4}) {
      // The limit counts the bytes of the view and not those already in the string: with a limit
      // of text.size(), the string may end up 20 bytes longer than that. When the view is refused,
      // whatever had been appended must be gone again, so that a caller can go on using the
      // string.
      std::string event = R"({"type":"x","state":)";
      event.reserve(room);
      EXPECT_TRUE(append_state_view(event, loaded.workspace, c.inputs, text.size()));
      EXPECT_EQ(event, R"({"type":"x","state":)" + text);
      event = R"({"type":"x","state":)";
      EXPECT_FALSE(append_state_view(event, loaded.workspace, c.inputs, text.size() - 1));
      EXPECT_EQ(event, R"({"type":"x","state":)");
    }
    // The check that keeps no text has to draw the line at the same byte as the append above,
    // otherwise a view found to fit could still be refused when it is written.
    EXPECT_TRUE(state_view_fits(loaded.workspace, c.inputs, text.size()));
    EXPECT_FALSE(state_view_fits(loaded.workspace, c.inputs, text.size() - 1));
  }
}

// A view of many pieces is counted across them, and found too large midway.
TEST(WorkspaceStore, ALargeViewIsCountedWithoutKeepingIt) {
  // The long title makes up nearly the whole view, so it is certain to be spread over a long
  // stretch of output.
  DataFolder folder;
  folder.write("workspace.json", sample_document(std::string(300'000, 'q')));
  LoadedWorkspace loaded = load(folder);
  const std::string text = write_state_view(loaded.workspace, {});
  ASSERT_GT(text.size(), 300'000u);
  for (const std::size_t limit : {text.size(), text.size() + 1, std::string::npos}) {
    EXPECT_TRUE(state_view_fits(loaded.workspace, {}, limit)) << limit;
  }
  // The limits fail at different points: 0 at the first byte, 100,000 in the middle of the long
  // title, and one byte below the size at the very last byte. The last one shows that counting
  // goes on to the end.
  for (const std::size_t limit : {std::size_t{0}, std::size_t{100'000}, text.size() - 1}) {
    EXPECT_FALSE(state_view_fits(loaded.workspace, {}, limit)) << limit;
  }
}

// A chat of `count` messages whose contents are `bytes` long each.
Chat chat_of(std::string id, std::size_t count, std::size_t bytes) {
  // Starts from the store's own new chat, so fields not set here have their usual values. Message
  // ids are built from the chat's id, as in "a-m0" and "a-m1", so an expected list can name them
  // and a message shown under the wrong chat is noticed. Roles alternate, starting with the user.
  Chat chat = new_chat_record();
  chat.id = std::move(id);
  chat.project_id = "pr1";
  std::vector<Message> messages(count);
  for (std::size_t at = 0; at < count; ++at) {
    messages[at].id = chat.id + "-m" + std::to_string(at);
    messages[at].role = at % 2 == 0 ? "user" : "assistant";
    messages[at].content = std::string(bytes, 'x');
  }
  chat.messages = std::move(messages);
  return chat;
}

// The ids of a view's chat's messages, and the count it gives.
std::pair<std::vector<std::string>, std::int64_t> shown_of(const bj::object& view, std::string_view chat_id) {
  // Looks up one chat in the view's list. A chat that is missing gives an id that no message has
  // and a count of -1, so it cannot be confused with a chat that is listed without messages, which
  // gives an empty list and its real count.
  for (const bj::value& entry : view.at("chats").get_array()) {
    const bj::object& chat = entry.get_object();
    if (chat.at("id").get_string() != chat_id) continue;
    std::vector<std::string> ids;
    for (const bj::value& message : chat.at("messages").get_array()) {
      ids.emplace_back(message.at("id").get_string());
    }
    return {ids, chat.at("messageCount").to_number<std::int64_t>()};
  }
  return {{"<no chat>"}, -1};
}

TEST(WorkspaceStore, TheStateViewShowsOnlyTheOpenChatsNewestMessagesAndEveryChatsCount) {
  // Contents of 700 KB: three pass the 2 MiB of shown messages, two fit.
  const std::size_t big = 700 * 1024;
  // For each chat id, expected holds the ids of the messages shown and the count. The count covers
  // all the messages the chat has, so it stays at 5 for the large chat although two are shown.
  struct Case {
    const char* name;
    std::vector<Chat> chats;
    std::optional<std::string> open;
    std::vector<std::pair<std::string, std::pair<std::vector<std::string>, std::int64_t>>> expected;
  };
  Case cases[] = {
      {"a small open chat shows all its messages, the others none",
       {chat_of("a", 3, 10), chat_of("b", 4, 10)},
       "a",
       {{"a", {{"a-m0", "a-m1", "a-m2"}, 3}}, {"b", {{}, 4}}}},
      {"a large open chat shows its newest that fit",
       {chat_of("a", 2, 10), chat_of("big", 5, big)},
       "big",
       {{"a", {{}, 2}}, {"big", {{"big-m3", "big-m4"}, 5}}}},
      {"a newest message past the bound alone is still shown",
       {chat_of("huge", 3, std::size_t{3} << 20)},
       "huge",
       {{"huge", {{"huge-m2"}, 3}}}},
      {"no open chat shows none", {chat_of("a", 3, 10)}, std::nullopt, {{"a", {{}, 3}}}},
      {"an open id that names no chat shows none", {chat_of("a", 3, 10)}, "gone", {{"a", {{}, 3}}}},
      {"an open chat of no messages",
       {chat_of("a", 0, 10), chat_of("b", 1, 10)},
       "a",
       {{"a", {{}, 0}}, {"b", {{}, 1}}}},
  };
  // The cases are not const because their chats, some of several megabytes, are moved into the
  // workspace. The records are built in memory, so no folder or load takes part.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkspaceState workspace;
    workspace.chats = std::move(c.chats);
    workspace.active_chat_id = c.open;
    const bj::object view = build_state_view(workspace, {});
    for (const auto& [chat_id, shown] : c.expected) EXPECT_EQ(shown_of(view, chat_id), shown) << chat_id;
    // The tree and the text must cut the messages at the same place, so one cannot be changed
    // without the other.
    EXPECT_EQ(write_state_view(workspace, {}), json::to_string(view));
  }
}

TEST(WorkspaceStore, TheViewsMessageCountStandsBesideTheMessagesAndTheStoreKeepsWhatItHolds) {
  DataFolder folder;
  std::string document = sample_document();
  // A stored member of the view's name stays in the store, and gives way in the view.
  const std::string stored = R"("createdAt":"2026-12-16T11:00:00.000Z","queuePaused":true)";
  // The text searched for contains the second chat's creation time, so the extra member lands in
  // that chat and the first is left as it was.
  document.replace(document.find(stored), stored.size(), stored + R"(,"messageCount":"mine")");
  folder.write("workspace.json", document);
  LoadedWorkspace loaded = load(folder);
  const std::string view = write_state_view(loaded.workspace, {});
  // The first chat is the active one, so its messages are listed. The second is not, and shows an
  // empty list.
  EXPECT_NE(view.find(R"("title":"First","selection":null,"access":"inherit","messages":[{"id":"u1")"),
            std::string::npos)
      << view;
  // The brace straight after queuePaused shows that the stored "mine" was left out of the view.
  // The count of 0 is the view's own and stands right behind the messages.
  EXPECT_NE(view.find(R"("title":"Second","selection":null,"access":"inherit","messages":[],"messageCount":0,)"
                      R"("createdAt":"2026-12-16T11:00:00.000Z","queuePaused":true})"),
            std::string::npos)
      << view;
  EXPECT_NE(view.find(R"(,"messageCount":2,"createdAt":"2026-12-16T10:00:00.000Z")"), std::string::npos) << view;
  auto documents = encode_store_documents(loaded.workspace, loaded.bookkeeping);
  ASSERT_TRUE(documents);
  // In the file it is the other way round: the stored member is written back unchanged, and the
  // count that the view worked out for the first chat does not get into the document.
  EXPECT_NE(documents->workspace_json.find(R"("queuePaused":true,"messageCount":"mine"})"), std::string::npos);
  EXPECT_EQ(documents->workspace_json.find(R"("messageCount":2)"), std::string::npos);
}

// newest_messages_from takes a list, an end and a budget in bytes, and returns the index from
// which the messages up to that end fit. The newest one is included whatever its size, so a list
// that is not empty shows at least one message.
TEST(WorkspaceStore, TheNewestMessagesThatFitABoundBeginWhereTheirWrittenBytesAllowIt) {
  const Chat chat = chat_of("c", 4, 100);
  const std::span<const Message> messages(chat.messages.items());
  // Each message is written as {"id":"c-mN","role":"...","content":"x…"}.
  const std::size_t one = json::to_string(message_to_value(messages[0])).size();
  // The 1 is the comma between two messages in the written array. The array's brackets are not
  // counted. The second message is longer than the first because its role is "assistant" and not
  // "user", so each is measured for itself.
  const std::size_t two = one + 1 + json::to_string(message_to_value(messages[1])).size();
  struct Case {
    std::size_t end;
    std::size_t budget;
    std::size_t first;
  };
  // Each row is end, budget and expected first index. With end 2, a budget of exactly two messages
  // and their comma gives 0, and one byte less gives 1. A budget of 0 still gives the newest
  // message, 3. An end of 0 leaves an empty range and gives 0, and an end of 9 is treated as 4,
  // the length of the list.
  const Case cases[] = {
      {4, std::string::npos, 0}, {4, 0, 3}, {4, one, 3}, {2, two, 0}, {2, two - 1, 1}, {0, 100, 0}, {9, 0, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(newest_messages_from(messages, c.end, c.budget), c.first) << c.end << " " << c.budget;
  }
}

TEST(WorkspaceStore, SettingsJsonKeepsWhatItDoesNotKnow) {
  DataFolder folder;
  // There is no workspace.json here, so the settings file is read on its own. It carries an
  // unknown value among the settings and an unknown member beside them, and each has to return to
  // its own level.
  folder.write(kSettingsFile,
               R"({"schemaVersion":1,"revision":2,"values":{"appearance.uiScale":120,"later.setting":{"a":1}},"note":"x"})");
  LoadedWorkspace loaded = load(folder);
  EXPECT_EQ(setting_text(loaded, "appearance.uiScale"), "120");
  auto documents = encode_store_documents(loaded.workspace, loaded.bookkeeping);
  ASSERT_TRUE(documents);
  bj::object settings = parse(documents->settings_json).get_object();
  EXPECT_EQ(json::to_string(settings.at("values").at("later.setting")), R"({"a":1})");
  EXPECT_EQ(settings.at("note"), "x");
  // The 40 registered settings plus "later.setting". Values that the file did not name are filled
  // in when it is encoded.
  EXPECT_EQ(settings.at("values").get_object().size(), 41u);
}

// One starting folder and what loading it must give. The expected texts are JSON, and the warnings
// are compared as a whole list, so their order counts and an extra one fails the case.
struct SettingsCase {
  const char* name;
  std::string settings_json;  // empty: no settings.json
  std::string document;       // workspace.json
  bool intent = false;        // persist-intent.json present
  std::vector<std::pair<std::string, std::string>> expected;  // setting -> JSON text
  std::vector<std::string> warnings;
};

TEST(WorkspaceStore, NamedSettingsComeFromSettingsJsonThenTheWorkspaceThenTheirDefaults) {
  auto settings = [](std::string values) { return R"({"schemaVersion":1,"revision":2,"values":)" + values + "}"; };
  const std::string doc90 = R"({"settings":{"appearance":{"uiScale":90}}})";
  // A warning is given when a value was refused and no valid one took its place. A scale of 500
  // with 90 in the workspace gives 90 quietly; without the 90 it gives the default 100 and a
  // warning. A setting that is missing everywhere gets its default without a warning. A pause
  // threshold of 2 turns into 5 when the revision is absent or 1, and the revision is then 2; with
  // revision 2 already stored, the 2 counts as chosen and stays.
  const std::vector<SettingsCase> cases = {
      {"settings.json wins", settings(R"({"appearance.uiScale":120})"), doc90, false,
       {{"appearance.uiScale", "120"}}, {}},
      {"a refused value falls back to the workspace's", settings(R"({"appearance.uiScale":500})"), doc90, false,
       {{"appearance.uiScale", "90"}}, {}},
      {"refused everywhere: default and a warning", settings(R"({"appearance.uiScale":500,"user.name":"  "})"),
       R"({"user":{"name":7}})", false, {{"appearance.uiScale", "100"}, {"user.name", "\"You\""}},
       {"user.name", "appearance.uiScale"}},
      {"missing from settings.json: the workspace's", settings("{}"), doc90, false, {{"appearance.uiScale", "90"}}, {}},
      {"missing everywhere: the default, quietly", "", "{}", false, {{"appearance.uiScale", "100"}}, {}},
      {"an interrupted save: settings.json is not trusted", settings(R"({"appearance.uiScale":120})"), doc90, true,
       {{"appearance.uiScale", "90"}}, {}},
      {"legacy path of the compaction threshold", "", R"({"contextSettings":{"threshold":55}})", false,
       {{"context.compactAtPercent", "55"}}, {}},
      {"a whole-number double passes the integer check", settings(R"({"context.compactAtPercent":70.0})"), "{}", false,
       {{"context.compactAtPercent", "70"}}, {}},
      {"old default pause threshold 2 becomes 5", "", R"({"usageLimits":{"pauseAtPercent":2}})", false,
       {{"usageLimits.pauseAtPercent", "5"}, {"usageLimits.cutoffDefaultRevision", "2"}}, {}},
      {"revision 1 also predates the new default", "",
       R"({"usageLimits":{"pauseAtPercent":2,"cutoffDefaultRevision":1}})", false,
       {{"usageLimits.pauseAtPercent", "5"}, {"usageLimits.cutoffDefaultRevision", "2"}}, {}},
      {"a threshold of 2 chosen after revision 2 stays", "",
       R"({"usageLimits":{"pauseAtPercent":2,"cutoffDefaultRevision":2}})", false,
       {{"usageLimits.pauseAtPercent", "2"}}, {}},
      {"a settings map entry that is not an object is rebuilt", "", R"({"settings":{"git":"on"}})", false,
       {{"git.enabled", "false"}}, {"git.enabled", "git.providers", "git.identity"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataFolder folder;
    if (!c.settings_json.empty()) folder.write(kSettingsFile, c.settings_json);
    folder.write(kWorkspaceFile, c.document);
    // An empty object is enough: the file's presence marks the save as unfinished, and the
    // settings then come from workspace.json, which is written before settings.json.
    if (c.intent) folder.write(kPersistIntentFile, "{}");
    LoadedWorkspace loaded = load(folder);
    for (const auto& [name, text] : c.expected) {
      EXPECT_EQ(setting_text(loaded, name), text) << name;
    }
    EXPECT_EQ(loaded.setting_warnings, c.warnings);
    EXPECT_TRUE(loaded.notices.empty());
  }
}

struct DamageCase {
  const char* name;
  std::string bytes;
  std::string reason;  // the part of the notice that says why
};

TEST(WorkspaceStore, ADamagedWorkspaceIsKeptAsARecoveryCopyAndTheLastGoodCopyIsLoaded) {
  const std::string good = sample_document();
  const std::vector<DamageCase> cases = {
      {"empty", "", "the file is empty"},
      {"truncated", good.substr(0, good.size() / 2), "at line 1"},
      {"not JSON", "workspace", "at line 1"},
      {"not an object", "[1,2]", "the file does not hold a JSON object"},
      {"a record error", R"({"chats":[{"title":"no id"}]})", "missing field `id`"},
      {"a known key twice", R"({"chats":[{"id":"c","title":"a","title":"b"}]})", "duplicate field `title`"},
      {"a wrong kind", R"({"chats":{}})", "invalid type: map, expected a sequence"},
      // The file is read in pieces; a fault far past the first is told as
      // the plain reader tells it.
      {"bad UTF-8 deep in a large file", "{\n\"note\":\"" + std::string(300000, 'x') + "\xff\"}",
       "(syntax error at line 2 column 300009)"},
  };
  for (bool with_backup : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_backup ? " with a backup" : " without a backup"));
      DataFolder folder;
      if (with_backup) {
        folder.write(kWorkspaceFile, good);
        LoadedWorkspace before = load(folder);
        // The first save moves the handwritten document into the backup, and the second replaces
        // that with text the store wrote itself.
        save(folder, before.workspace, before.bookkeeping);
        save(folder, before.workspace, before.bookkeeping);  // workspace.json.bak now holds it too
      }
      folder.write(kWorkspaceFile, c.bytes);
      LoadedWorkspace loaded = load(folder);

      auto copies = folder.names_starting("workspace.json.recovery-");
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(folder.read(copies[0]), c.bytes);  // kept byte for byte
      // The damaged file was moved and not copied. With nothing left under the plain name, the
      // next save has no damaged document to turn into the backup, and the good one stays.
      EXPECT_FALSE(folder.exists(kWorkspaceFile));
      ASSERT_EQ(loaded.notices.size(), 1u);
      const std::string& notice = loaded.notices[0];
      EXPECT_TRUE(notice.starts_with("workspace.json could not be read (")) << notice;
      EXPECT_NE(notice.find(c.reason), std::string::npos) << notice;
      // The notice names the copy by its actual file name, so the user can find it in the folder.
      EXPECT_NE(notice.find("It was kept as " + copies[0]), std::string::npos) << notice;
      if (with_backup) {
        EXPECT_TRUE(notice.ends_with(" and the last good copy, workspace.json.bak, was loaded.")) << notice;
        ASSERT_EQ(loaded.workspace.chats.size(), 2u);
        EXPECT_EQ(loaded.workspace.chats[0].title, "First");
        // The next save writes a whole workspace.json and leaves the good backup.
        save(folder, loaded.workspace, loaded.bookkeeping);
        // Loading twice after the save shows that the folder is whole again: both chats are there,
        // and the damage is not reported a second time.
        EXPECT_EQ(load(folder).workspace.chats.size(), 2u);
        EXPECT_EQ(load_workspace(folder.path(), std::nullopt)->notices.size(), 0u);
      } else {
        EXPECT_TRUE(notice.ends_with(" and a new workspace was started.")) << notice;
        // With no backup either, the user gets an empty workspace, while the damaged bytes remain
        // in the recovery copy checked above.
        EXPECT_TRUE(loaded.workspace.chats.empty());
      }
    }
  }
}

TEST(WorkspaceStore, AMissingWorkspaceWithABackupLoadsTheBackup) {
  DataFolder folder;
  // Only the backup exists. This differs from a first start, where the folder is empty and no
  // notice is given: here a document has gone missing, and the user is told which copy was used in
  // its place.
  folder.write(kWorkspaceBackup, sample_document("From backup"));
  LoadedWorkspace loaded = load(folder);
  ASSERT_EQ(loaded.workspace.chats.size(), 2u);
  EXPECT_EQ(loaded.workspace.chats[0].title, "From backup");
  EXPECT_EQ(loaded.notices,
            std::vector<std::string>{"workspace.json was missing, so the last good copy, workspace.json.bak, was loaded."});
}

TEST(WorkspaceStore, ADamagedSettingsFileIsKeptAndRebuiltFromTheWorkspace) {
  DataFolder folder;
  folder.write(kWorkspaceFile, sample_document());
  // Cut off after the colon, so the file is not valid JSON. The workspace document is intact and
  // also holds the named settings, which is what makes a rebuild possible.
  folder.write(kSettingsFile, R"({"schemaVersion":1,"values":)");
  LoadedWorkspace loaded = load(folder);
  auto copies = folder.names_starting("settings.json.recovery-");
  ASSERT_EQ(copies.size(), 1u);
  ASSERT_EQ(loaded.notices.size(), 1u);
  EXPECT_TRUE(loaded.notices[0].starts_with("settings.json could not be read (")) << loaded.notices[0];
  EXPECT_TRUE(loaded.notices[0].ends_with("It was kept as " + copies[0] +
                                          " and the settings were taken from workspace.json."));
  // The sample's palette differs from the default, so this value can only have come from
  // workspace.json.
  EXPECT_EQ(setting_text(loaded, "appearance.palette"), "\"kin\"");
}

TEST(WorkspaceStore, UnreadableFilesAreReportedAndLeftAlone) {
  DataFolder folder;
  // A folder in the document's place is not damage that could be moved aside. Loading fails as a
  // whole instead of starting a new workspace, and the folder is still there afterwards.
  fs::create_directory(folder / kWorkspaceFile);
  auto loaded = load_workspace(folder.path(), std::nullopt);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), "workspace.json in the data folder is not a regular file.");
  EXPECT_TRUE(fs::is_directory(folder / kWorkspaceFile));
}

// ---------------------------------------------------------------------------
// Saving

TEST(StoreSave, StopsBetweenStepsLeavingTheIntentFileAndWholeDocuments) {
  DataFolder folder;
  LoadedWorkspace loaded = load(folder);
  auto documents = encode_store_documents(loaded.workspace, loaded.bookkeeping).value();
  // before_step runs ahead of the step it names, and raising stop there keeps that step from
  // happening. Stopped at Intent, the folder stays empty; at Workspace, it holds the intent file;
  // at Settings, workspace.json as well; at Finish, both documents with the intent file not yet
  // removed. A start after any of these can tell from the intent file whether settings.json may
  // lag behind.
  for (StoreSaveStep stop_at : {StoreSaveStep::Intent, StoreSaveStep::Workspace, StoreSaveStep::Settings,
                                StoreSaveStep::Finish}) {
    DataFolder target;
    std::atomic<bool> stop{false};
    StoreSaveControl control;
    control.stop = &stop;
    control.before_step = [&](StoreSaveStep step) {
      if (step == stop_at) stop = true;
    };
    auto outcome = save_store_documents(target.path(), documents.workspace_json, documents.settings_json, 5, control);
    EXPECT_TRUE(std::holds_alternative<StoreSaveInterrupted>(outcome));
    EXPECT_EQ(target.exists(kPersistIntentFile), stop_at != StoreSaveStep::Intent);
    EXPECT_EQ(target.exists(kWorkspaceFile), stop_at == StoreSaveStep::Settings || stop_at == StoreSaveStep::Finish);
    EXPECT_EQ(target.exists(kSettingsFile), stop_at == StoreSaveStep::Finish);
    if (target.exists(kPersistIntentFile)) {
      // The intent file records the change number given to the save, 5 in this test.
      EXPECT_EQ(parse(target.read(kPersistIntentFile)).at("changedAt"), 5);
    }
  }
}

// A save whose settings text did not change writes workspace.json alone, but
// only while settings.json is still the file the memo's save wrote.
TEST(StoreSave, UnchangedSettingsAreWrittenOnlyWhileTheFileIsStillTheStoresOwn) {
  struct Case {
    const char* name;
    std::function<void(const DataFolder&)> between;  // done to the folder after the first save
    bool change_setting;
    bool whole_save;
  };
  // The third case puts the same bytes back, but in a newly created file. Equal text is therefore
  // not enough to skip the settings: the file has to be the very one that the memo's save left. A
  // leftover intent file also forces the full save, since it says that the two documents may not
  // match.
  const std::vector<Case> cases = {
      {"same settings", [](const DataFolder&) {}, false, false},
      {"a setting changed", [](const DataFolder&) {}, true, true},
      {"settings.json rewritten by someone else",
       [](const DataFolder& folder) {
         // The text has to be read before the file is unlinked. Writing over the existing file
         // would have kept it the same file.
         const std::string text = folder.read(kSettingsFile);
         ::unlink((folder / kSettingsFile).c_str());
         folder.write(kSettingsFile, text);
       },
       false, true},
      {"settings.json removed", [](const DataFolder& folder) { ::unlink((folder / kSettingsFile).c_str()); }, false,
       true},
      {"an intent mark left behind", [](const DataFolder& folder) { folder.write(kPersistIntentFile, "{}"); }, false,
       true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    DataFolder folder;
    LoadedWorkspace loaded = load(folder);
    SettingsFileMemo memo;
    std::vector<StoreSaveStep> steps;
    StoreSaveControl control;
    // The same memo serves both saves. The first fills it in, and the second compares its settings
    // text and the file on disk with it.
    control.settings_memo = &memo;
    // Records the steps without raising stop, so both saves run to their end.
    control.before_step = [&](StoreSaveStep step) { steps.push_back(step); };
    auto first = encode_store_documents(loaded.workspace, loaded.bookkeeping).value();
    ASSERT_TRUE(std::holds_alternative<StoreSaved>(
        save_store_documents(folder.path(), first.workspace_json, first.settings_json, 1, control)));
    test.between(folder);

    Chat chat;
    chat.id = "new-chat";
    chat.title = "Written later";
    loaded.workspace.chats.push_back(chat);
    if (test.change_setting) loaded.workspace.settings["appearance"].as_object()["uiScale"] = 120;
    auto second = encode_store_documents(loaded.workspace, loaded.bookkeeping).value();
    // Drops the steps of the first save, which filled the memo, so that the list shows the second
    // one alone.
    steps.clear();
    ASSERT_TRUE(std::holds_alternative<StoreSaved>(
        save_store_documents(folder.path(), second.workspace_json, second.settings_json, 2, control)));

    using enum StoreSaveStep;
    // When the settings are unchanged there is one document to replace, and no intent file is
    // written around it. The full save marks its intent first and removes the mark last.
    const std::vector<StoreSaveStep> expected =
        test.whole_save ? std::vector<StoreSaveStep>{Intent, Workspace, Settings, Finish}
                        : std::vector<StoreSaveStep>{Workspace};
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(folder.read(kWorkspaceFile), second.workspace_json);
    EXPECT_EQ(folder.read(kSettingsFile), second.settings_json);
    EXPECT_FALSE(folder.exists(kPersistIntentFile));
    LoadedWorkspace again = load(folder);
    ASSERT_EQ(again.workspace.chats.size(), loaded.workspace.chats.size());
    EXPECT_EQ(again.workspace.chats.back().title, "Written later");
    // Whichever way was taken, the two files must agree: loading them and encoding again gives the
    // same settings text.
    EXPECT_EQ(encode_store_documents(again.workspace, again.bookkeeping)->settings_json, second.settings_json);
  }
}

// Runs `write` with files limited to `bytes` (writes past it fail with
// EFBIG), as a full disk would leave them.
template <class Write>
auto with_file_size_limit(rlim_t bytes, Write&& write) {
  // The limit and the signal handler belong to the whole process, so write must return normally
  // for the lines after it to put them back, and nothing else should be writing files in the
  // meantime.
  rlimit old_limit{};
  if (::getrlimit(RLIMIT_FSIZE, &old_limit) != 0) throw std::runtime_error("getrlimit failed");
  // By default SIGXFSZ ends the process when a write passes the limit. With the signal ignored,
  // the write fails with EFBIG and the store can report it.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // Only the soft limit is lowered. The hard limit stays where it was, so the process may raise
  // the soft one again without special rights.
  small.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &small) != 0) throw std::runtime_error("setrlimit failed");
  auto outcome = write();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  return outcome;
}

TEST(StoreSave, AWriteThatRunsOutOfRoomKeepsThePreviousWorkspace) {
  DataFolder folder;
  folder.write(kWorkspaceFile, sample_document());
  LoadedWorkspace loaded = load(folder);
  save(folder, loaded.workspace, loaded.bookkeeping);
  const std::string before = folder.read(kWorkspaceFile);

  // 4 MiB of title against a limit of 1 MiB, so the new document cannot be completed. Small files
  // such as the intent file still fit.
  loaded.workspace.chats[0].title = std::string(4 * 1024 * 1024, 't');  // larger than the room left
  auto documents = encode_store_documents(loaded.workspace, loaded.bookkeeping).value();
  // A file size limit stands in for a full disk: writes past it fail.
  auto outcome = with_file_size_limit(1024 * 1024, [&] {
    return save_store_documents(folder.path(), documents.workspace_json, documents.settings_json, 2);
  });

  auto* failed = std::get_if<StoreSaveFailed>(&outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->text,
            "Could not save the workspace (File too large (os error 27)). The last saved copy is kept, and your changes stay open "
            "until a save succeeds.");
  EXPECT_EQ(folder.read(kWorkspaceFile), before);
  // The half-written temporary file must be removed when the save fails, not left for the sweep at
  // the next start.
  for (const std::string& name : folder.names_starting("")) EXPECT_FALSE(name.ends_with(".tmp")) << name;
  // Nothing in memory was touched: the same documents save once there is room.
  auto retried = save_store_documents(folder.path(), documents.workspace_json, documents.settings_json, 3);
  EXPECT_TRUE(std::holds_alternative<StoreSaved>(retried));
  EXPECT_EQ(folder.read(kWorkspaceFile), documents.workspace_json);

  // Written in pieces while it is encoded, the save fails the same way
  // after some pieces went out: the first fits below the limit, a later
  // one does not.
  loaded.workspace.chats[0].title = std::string(4 * 1024 * 1024, 'u');
  std::size_t written = 0;
  auto in_pieces = with_file_size_limit(1024 * 1024 + 1000, [&] {
    return save_store_records(folder.path(), loaded.workspace, loaded.bookkeeping, 4, {}, &written);
  });
  // There are two layers: the outer result tells whether the records could be encoded, and the
  // variant inside tells how the save went. Running out of room belongs to the inner one.
  ASSERT_TRUE(in_pieces);
  ASSERT_TRUE(std::holds_alternative<StoreSaveFailed>(*in_pieces));
  EXPECT_EQ(std::get<StoreSaveFailed>(*in_pieces).text, failed->text);
  // Pieces that went into an abandoned temporary file do not count. The number is set for a
  // workspace that was really replaced, and then equals the size of the file, as the retry below
  // shows.
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(folder.read(kWorkspaceFile), documents.workspace_json);
  for (const std::string& name : folder.names_starting("")) EXPECT_FALSE(name.ends_with(".tmp")) << name;
  auto retried_in_pieces = save_store_records(folder.path(), loaded.workspace, loaded.bookkeeping, 5, {}, &written);
  ASSERT_TRUE(retried_in_pieces);
  EXPECT_TRUE(std::holds_alternative<StoreSaved>(*retried_in_pieces));
  EXPECT_EQ(folder.read(kWorkspaceFile), encode_store_documents(loaded.workspace, loaded.bookkeeping)->workspace_json);
  EXPECT_EQ(written, folder.read(kWorkspaceFile).size());
}

// A large workspace is written while it is encoded: in pieces of any size,
// the files hold the bytes of the texts encoded whole.
TEST(StoreSave, AWorkspaceWrittenInPiecesHoldsTheBytesOfTheWholeText) {
  DataFolder source;
  source.write(kWorkspaceFile, records_fixture());
  LoadedWorkspace loaded = load(source);
  const auto expected = encode_store_documents(loaded.workspace, loaded.bookkeeping);
  ASSERT_TRUE(expected);
  // A piece of one byte puts a boundary between any two bytes, inside escapes and multi-byte
  // characters too. 2,000 gives ordinary boundaries, and the last is the size the store uses by
  // default.
  for (std::size_t piece : {std::size_t{1}, std::size_t{2000}, kStorePieceBytes}) {
    DataFolder folder;
    // An earlier document has to be there so that the backup can be checked: a save in pieces
    // keeps it just as a save of the whole text does.
    folder.write(kWorkspaceFile, sample_document());
    std::size_t written = 0;
    auto outcome = save_store_records(folder.path(), loaded.workspace, loaded.bookkeeping, 1, {}, &written, piece);
    ASSERT_TRUE(outcome) << piece;
    EXPECT_TRUE(std::holds_alternative<StoreSaved>(*outcome)) << piece;
    EXPECT_EQ(folder.read(kWorkspaceFile), expected->workspace_json) << piece;
    EXPECT_EQ(folder.read(kSettingsFile), expected->settings_json) << piece;
    EXPECT_EQ(folder.read(kWorkspaceBackup), sample_document()) << piece;
    // Counts the bytes of workspace.json alone, without those of settings.json.
    EXPECT_EQ(written, expected->workspace_json.size()) << piece;
    EXPECT_FALSE(folder.exists(kPersistIntentFile)) << piece;
  }
}

TEST(StoreSave, SettingsThatCannotBeWrittenLeaveTheIntentSoTheyAreRebuilt) {
  DataFolder folder;
  folder.write(kWorkspaceFile, sample_document());
  LoadedWorkspace loaded = load(folder);
  // Made after loading, so the load is an ordinary one and the save is the first to meet the
  // folder.
  fs::create_directory(folder / kSettingsFile);  // nothing can be renamed over a folder
  auto documents = encode_store_documents(loaded.workspace, loaded.bookkeeping).value();
  auto outcome = save_store_documents(folder.path(), documents.workspace_json, documents.settings_json, 2);
  auto* not_saved = std::get_if<StoreSettingsNotSaved>(&outcome);
  ASSERT_NE(not_saved, nullptr);
  EXPECT_TRUE(not_saved->text.starts_with("Could not update settings.json (")) << not_saved->text;
  EXPECT_EQ(folder.read(kWorkspaceFile), documents.workspace_json);
  // workspace.json is already the new one while the settings are not, and the intent file is what
  // tells the next start so. It then takes the settings from workspace.json, as the last check
  // confirms once the folder is gone.
  EXPECT_TRUE(folder.exists(kPersistIntentFile));
  fs::remove(folder / kSettingsFile);
  EXPECT_EQ(setting_text(load(folder), "appearance.palette"), "\"kin\"");
}

// Whatever stands in settings.json's place that is no regular file is passed
// over at loading without being opened, and a save leaves it where it is.
TEST(StoreSave, ASettingsFileThatIsNoRegularFileIsPassedOverAndNeverReplaced) {
  // Each of these would do harm if it were opened and read like a file: a FIFO without a writer
  // blocks the reader, and /dev/zero has no end. A store that opened them would hang here instead
  // of failing a check.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    fs::file_type kind;
  } cases[] = {
      {"a FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, fs::file_type::fifo},
      {"a link to /dev/zero", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); },
       fs::file_type::symlink},
      {"a folder", [](const fs::path& path) { fs::create_directory(path); }, fs::file_type::directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataFolder folder;
    folder.write(kWorkspaceFile, sample_document());
    c.make(folder / kSettingsFile);
    LoadedWorkspace loaded = load(folder);
    EXPECT_EQ(loaded.notices, std::vector<std::string>{"settings.json in the data folder is not a regular file. The "
                                                       "settings were taken from workspace.json."});
    EXPECT_EQ(setting_text(loaded, "appearance.palette"), "\"kin\"");
    auto documents = encode_store_documents(loaded.workspace, loaded.bookkeeping).value();
    // The outcome is not a plain failure, because the workspace itself was saved. It says that the
    // settings alone were left out.
    auto outcome = save_store_documents(folder.path(), documents.workspace_json, documents.settings_json, 2);
    auto* not_saved = std::get_if<StoreSettingsNotSaved>(&outcome);
    ASSERT_NE(not_saved, nullptr);
    EXPECT_EQ(not_saved->text, "Could not update settings.json (settings.json is not a regular file).");
    EXPECT_EQ(folder.read(kWorkspaceFile), documents.workspace_json);
    // symlink_status looks at the link itself and not at what it points to, so a link that had
    // been replaced by a regular file would be noticed.
    EXPECT_EQ(fs::symlink_status(folder / kSettingsFile).type(), c.kind);
    // Neither a backup nor a recovery copy exists, which shows that the object was not moved aside
    // under another name either.
    EXPECT_FALSE(folder.exists(kSettingsBackup));
    EXPECT_EQ(folder.names_starting("settings.json.recovery-"), std::vector<std::string>{});
  }
}

TEST(StoreSave, WriteFileAtomicallyReplacesKeepsTheBackupAndReportsFailures) {
  DataFolder folder;
  ASSERT_TRUE(write_file_atomically(folder / "jobs.json", "one"));
  // With a backup path, the content being replaced is kept there. The first write passed none, and
  // there was no earlier file to keep.
  ASSERT_TRUE(write_file_atomically(folder / "jobs.json", "two", folder / "jobs.json.bak"));
  EXPECT_EQ(folder.read("jobs.json"), "two");
  EXPECT_EQ(folder.read("jobs.json.bak"), "one");
  // A backup outside the target's own folder is refused, and the refusal comes before the target
  // is changed: jobs.json still holds "two" at the end.
  auto elsewhere = write_file_atomically(folder / "jobs.json", "three", fs::temp_directory_path() / "jobs.bak");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind(), common::CoreErrorKind::Storage);
  auto missing_folder = write_file_atomically(folder / "absent" / "jobs.json", "x");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().text(), "No such file or directory (os error 2)");
  EXPECT_EQ(folder.read("jobs.json"), "two");
  // Exactly jobs.json and jobs.json.bak remain, so the two failed writes left no other file whose
  // name starts this way.
  EXPECT_TRUE(folder.names_starting("jobs").size() == 2u);
}

TEST(StoreSave, AReadOnlyDataFolderFailsCleanly) {
  // Permission bits do not hold root back, so the save would succeed and the test would show
  // nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  DataFolder folder;
  folder.write(kWorkspaceFile, sample_document());
  LoadedWorkspace loaded = load(folder);
  const std::string before = folder.read(kWorkspaceFile);
  // Files can still be read and the folder entered, but no entry can be created, renamed or
  // removed in it. This comes after loading, so only the save meets it, and its error is the
  // system's "Permission denied".
  fs::permissions(folder.path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto documents = encode_store_documents(loaded.workspace, loaded.bookkeeping).value();
  auto outcome = save_store_documents(folder.path(), documents.workspace_json, documents.settings_json, 2);
  fs::permissions(folder.path(), fs::perms::owner_all);
  auto* failed = std::get_if<StoreSaveFailed>(&outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->text,
            "Could not save the workspace (Permission denied (os error 13)). The last saved copy is kept, and your changes stay "
            "open until a save succeeds.");
  EXPECT_EQ(folder.read(kWorkspaceFile), before);
}

}  // namespace
}  // namespace brackmoor::core
