// The folder, profile picture and Markdown pickers over a real link whose
// shell end the test plays: the re-check that separates "pick-directory"
// from the file pickers when the app locks during the dialog, the picture
// handed to the preparation, and a request stopped while its dialog is open.
#include "engine/pickers/pickers.h"

#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "common/text/base64.h"
#include "engine/link/desktop_link_tasks.h"
#include "engine/tests/support/engine_test_support.h"
#include "services/lock/app_lock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brackmoor::engine::pickers_unit {
namespace {

using testing::EngineTest;
using testing::outcome_text;
using testing::finish;
using testing::ShellPeer;

using PickerAction = Task<Result<core::HostActionOutcome>> (*)(PickerServices, core::HostActionContext);

// Plays the shell for the pickers: each test starts one with start_picker, reads its dialog
// request, answers or stops it, then waits with finish. What the preparation received is kept in
// prepared and prepared_scopes.
class Pickers : public EngineTest {
 protected:
  // The link needs the ends that shell hands out and the lock needs a path under data, so shell
  // and data must stay declared before them: members are built in the order of their declaration.
  Pickers()
      : handle(create_desktop_link(runtime.executor(), runtime.blocking_pool(), shell.take_engine_input(),
                                   shell.take_engine_output())),
        lock(std::make_shared<services::PrivacyLock>(data / "app-lock.json", [] { return std::int64_t{0}; },
                                                     runtime.blocking_pool(), std::nullopt,
                                                     services::kEpochConfigured)) {}
  // The link is closed and joined in the destructor's body, while shell, lock and the base class's
  // runtime still exist.
  ~Pickers() override { run(handle.close_and_join()); }

  /// Starts the action under `scope`; the preparation records what it gets.
  std::future<Result<core::HostActionOutcome>> start_picker(PickerAction action, core::CancelHandle scope) {
    PickerServices services{.link = handle.link, .privacy_lock = lock, .blocking_pool = &runtime.blocking_pool(),
                            .prepare_profile_picture = {}};
    // The lambda calls a member coroutine and is not one itself. A coroutine lambda would read its
    // captures through the closure, which may be gone by the time it resumes.
    services.prepare_profile_picture = [this](std::string data_url, core::CancelHandle given) {
      return prepare(std::move(data_url), std::move(given));
    };
    // Chat, project and access stay empty, so the pickers have to manage with the scope alone.
    core::HostActionContext context{.chat_id = std::nullopt, .project = std::nullopt, .access = std::nullopt,
                                    .scope = std::move(scope)};
    return start(action(std::move(services), std::move(context)));
  }

  // The fixed reply differs from what comes in, so a test can tell a prepared picture from the
  // chosen one. The tests read the recorded calls only after finish has returned, when the picker
  // is done with them.
  Task<Result<std::string>> prepare(std::string data_url, core::CancelHandle given) {
    prepared.push_back(data_url);
    prepared_scopes.push_back(given);
    // The call is recorded before this refusal, so a refused picture still counts in prepared.
    if (preparation_error) co_return std::unexpected(*preparation_error);
    co_return std::string("data:image/png;base64,cHJlcGFyZWQ=");
  }

  /// Reads the dialog request and returns its id and options.
  std::pair<std::uint64_t, std::string> dialog_request() {
    auto line = shell.read_message().as_object();
    EXPECT_EQ(common::json::string_member(line, "method"), "dialog-open");
    // The id goes back into answer, which must name the same request. The options are returned as
    // JSON text, so a test can compare them whole.
    return {common::json::as_u64_id(line.if_contains("id")).value(), common::json::to_string(line.at("args"))};
  }

  // The value is spliced into the message unchanged, so it must already be valid JSON. The newline
  // ends the message.
  void answer(std::uint64_t id, const std::string& value) {
    shell.send_raw(R"({"type":"host-result","id":)" + std::to_string(id) + R"(,"value":)" + value + "}\n");
  }

  // Moves the epoch by compare and swap from the value just read, so the assertion fails if
  // something else changed the lock in between.
  void engage_lock() {
    std::uint64_t expected = lock->epoch();
    ASSERT_TRUE(lock->swap_epoch(expected, (expected | services::kEpochLocked) + 4));
  }

  common::os::testing::TempDir data;
  ShellPeer shell;
  DesktopLinkHandle handle;
  std::shared_ptr<services::PrivacyLock> lock;
  std::vector<std::string> prepared;
  std::vector<core::CancelHandle> prepared_scopes;
  std::optional<CoreError> preparation_error;
};

struct LockedDuringDialogCase {
  const char* action;
  PickerAction picker;
  std::string expected;
};

// All three pickers get the same answer after the lock has engaged. The folder picker still
// returns the path, while the two file pickers must refuse before they use the file.
TEST_F(Pickers, OnlyTheFilePickersRefuseAnAnswerThatCameAfterTheAppLocked) {
  const auto chosen = data / "notes.md";
  common::os::testing::write_plain(chosen, "# Notes\n");
  const std::string chosen_answer =
      R"({"canceled":false,"filePath":")" + chosen.string() + R"(","filePaths":[")" + chosen.string() + R"("]})";
  const LockedDuringDialogCase cases[] = {
      {"pick-directory", &pick_directory_action, "value \"" + chosen.string() + "\""},
      {"pick-markdown", &pick_markdown_action, R"(error Service("Wrenhollow is locked. Unlock it to continue."))"},
      {"pick-avatar", &pick_avatar_action, R"(error Service("Wrenhollow is locked. Unlock it to continue."))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // Each case needs a fresh lock, because engage_lock left the previous one locked. It must be
    // replaced before start_picker, which copies the pointer into the services.
    lock = std::make_shared<services::PrivacyLock>(data / "app-lock.json", [] { return std::int64_t{0}; },
                                                   runtime.blocking_pool(), std::nullopt, services::kEpochConfigured);
    auto pending = start_picker(c.picker, core::new_cancel_scope());
    auto [id, options] = dialog_request();
    // The request has been read by now, so the dialog counts as open and the checks made before it
    // have passed. Only a check after the answer can see this lock.
    engage_lock();
    answer(id, chosen_answer);
    EXPECT_EQ(outcome_text(finish(pending)), c.expected);
  }
  EXPECT_TRUE(prepared.empty());
}

TEST_F(Pickers, TheChosenPictureReachesThePreparationAsADataUrl) {
  // Bytes that are no picture at all: the picker judges only the name.
  const std::string bytes("\xff\xd8\xff\xe0 not really a jpeg \x00\x01", 24);
  const auto chosen = data / "Me.JPG";
  common::os::testing::write_plain(chosen, bytes);
  core::CancelHandle scope = core::new_cancel_scope();
  auto pending = start_picker(&pick_avatar_action, scope);
  auto [id, options] = dialog_request();
  EXPECT_EQ(options,
            R"({"properties":["openFile"],"filters":[{"name":"Profile picture","extensions":["png","jpg","jpeg","webp"]}]})");
  answer(id, R"({"filePaths":[")" + chosen.string() + R"("]})");
  EXPECT_EQ(outcome_text(finish(pending)), R"(value "data:image/png;base64,cHJlcGFyZWQ=")");
  ASSERT_EQ(prepared.size(), 1u);
  // The upper-case extension JPG becomes the subtype jpeg, and the bytes arrive encoded but
  // otherwise unchanged.
  EXPECT_EQ(prepared[0], "data:image/jpeg;base64," + common::text::base64_encode(std::string_view(bytes)));
  // The preparation runs under the request's own scope, so a lock stops it.
  scope.cancel(std::string(core::kLockedReason));
  EXPECT_TRUE(core::is_cancelled(prepared_scopes[0]));

  // The preparation's refusal is the picker's answer.
  preparation_error = CoreError::invalid("Invalid profile picture.");
  auto refused = start_picker(&pick_avatar_action, core::new_cancel_scope());
  auto [second, ignored] = dialog_request();
  answer(second, R"({"filePaths":[")" + chosen.string() + R"("]})");
  EXPECT_EQ(outcome_text(finish(refused)), R"(error Invalid("Invalid profile picture."))");
}

// Here the request's scope is cancelled and the lock itself stays open, so the error is Cancelled
// with the scope's reason and not the lock's refusal.
TEST_F(Pickers, StoppingTheRequestDuringTheDialogEndsEveryPickerAndDropsTheLateAnswer) {
  const auto chosen = data / "me.png";
  common::os::testing::write_plain(chosen, "png");
  for (PickerAction picker : {&pick_directory_action, &pick_markdown_action, &pick_avatar_action}) {
    core::CancelHandle scope = core::new_cancel_scope();
    auto pending = start_picker(picker, scope);
    auto [id, options] = dialog_request();
    scope.cancel(std::string(core::kLockedReason));
    EXPECT_EQ(outcome_text(finish(pending)), R"(error Cancelled("Stopped because Wrenhollow was locked."))");
    // Sent after the picker has finished, so this id has no caller waiting for it any more.
    answer(id, R"({"filePaths":[")" + chosen.string() + R"("]})");
  }
  EXPECT_TRUE(prepared.empty());
  // The link still serves the next dialog after the late answers.
  auto pending = start_picker(&pick_directory_action, core::new_cancel_scope());
  auto [id, options] = dialog_request();
  answer(id, R"({"canceled":true,"filePaths":[]})");
  EXPECT_EQ(outcome_text(finish(pending)), "value null");
}

// The extension is taken from the last path component, whatever its case. A name that is only an
// extension, such as .png, has no subtype, and neither has one with a space after it.
TEST(PickerNames, PictureSubtypesAndMarkdownNames) {
  const std::pair<const char*, std::optional<std::string_view>> subtypes[] = {
      {"/p/me.png", "png"},      {"/p/Me.JPG", "jpeg"},   {"/p/a.b.JpEg", "jpeg"}, {"/p/x.webp", "webp"},
      {"/p/me.gif", std::nullopt}, {"/p/png", std::nullopt}, {"/p/.png", std::nullopt}, {"/p/me.", std::nullopt},
      {"/p.png/me", std::nullopt}, {"me.png", "png"},      {"/p/me.png ", std::nullopt},
  };
  for (const auto& [path, subtype] : subtypes) {
    SCOPED_TRACE(path);
    EXPECT_EQ(picture_subtype(path), subtype);
  }
  // A lone e9 byte is not valid UTF-8 and gives the fallback Skill.md, as an empty last component
  // does; the two-byte form c3 a9 is valid and is kept.
  const std::pair<std::string, std::string> names[] = {
      {"/notes/Plan.md", "Plan.md"},
      {"Plan.md", "Plan.md"},
      {"/notes/caf\xc3\xa9.md", "caf\xc3\xa9.md"},
      {"/notes/caf\xe9.md", "Skill.md"},
      {"/notes/", "Skill.md"},
  };
  for (const auto& [path, name] : names) {
    SCOPED_TRACE(path);
    EXPECT_EQ(markdown_file_name(path), name);
  }
}

}  // namespace
}  // namespace brackmoor::engine::pickers_unit
