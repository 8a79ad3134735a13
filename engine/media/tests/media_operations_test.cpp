// The engine's side of chat images: the description's model call and its
// sink, and the lock checks around an import and a description.
#include "engine/media/media_operations.h"

#include "app-core/records/model_info.h"
#include "app-core/records/provider.h"
#include "app-core/turn/tests/support/recording_provider_runtime.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "common/text/base64.h"
#include "engine/media/image_description_call.h"
#include "engine/media/image_role.h"
#include "engine/media/media_service.h"
#include "media/images/image_store.h"
#include "media/ocr/ocr_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

namespace brackmoor::engine::media_unit {
namespace {

namespace fs = std::filesystem;
using common::os::testing::TempDir;
using core::testing::RecordingProviderRuntime;
using core::testing::ScriptedTurn;

// Spelled out instead of taken from the lock service, so a change to the text users see fails
// these tests.
constexpr const char* kLocked = "Wrenhollow is locked. Unlock it to continue.";
constexpr const char* kImageId = "0b8f7f4e-2a57-4c1e-9d47-0c54f3a5e001";
// Only the eight signature bytes are PNG; what follows is plain text. That is enough here because
// sizes and thumbnails come from the fixture's helper and nothing decodes the pixels.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of the picture";

/// Events the turn would have received.
class RecordingSink final : public core::TurnEventSink {
 public:
  // Guarded because an operation may emit from another thread than the one the test reads on.
  void emit_event(bj::value event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  Task<std::optional<std::string>> check_command(std::string) override { co_return std::nullopt; }
  // Answers null, which differs from the error object the description test expects, so a tool call
  // that got through to this sink would show.
  Task<bj::value> call_host_tool(std::string, core::ToolArguments, std::optional<core::CancelHandle>,
                                 std::string) override {
    co_return bj::value();
  }
  // Approves whatever it is asked. The description test sees false instead, which shows that the
  // refusal was made before the request got here.
  Task<bool> request_approval(bj::object, core::CancelHandle) override { co_return true; }
  Task<std::optional<bj::object>> ask_questions(bj::object, core::CancelHandle) override { co_return bj::object(); }
  void set_steer_handle(std::shared_ptr<core::SteeringHandle>) override {}

  // Hands out a copy, so a test can walk the events without holding the lock.
  std::vector<bj::value> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<bj::value> events_;
};

/// A recognition that always reads the same words.
class FixedOcr final : public media::OcrRunner {
 public:
  explicit FixedOcr(fs::path root) : root_(std::move(root)) {}
  const fs::path& image_root() const override { return root_; }
  // Ignores the path and the token, so recognition neither needs a real picture nor stops when
  // cancelled.
  Task<Result<media::OcrOutput>> recognize(fs::path, common::async::CancellationToken) override {
    co_return media::OcrOutput{.text = "Hello world", .confidence = 91.0, .engine = "Tesseract 5 native (eng)"};
  }
  Task<void> close() override { co_return; }

 private:
  fs::path root_;
};

// Vision is stated only when it is missing: a model without the entry is asked, one with false is
// not.
core::ModelInfo model(bool vision) {
  core::ModelInfo info{.id = "m1", .name = "Vision X", .efforts = {}, .context_window = {}, .tools = true, .extra = {}};
  if (!vision) info.extra["vision"] = false;
  return info;
}

// The values a chat turn would carry. The effort is set to high on purpose, since the description
// must not take it over; its request is expected to have an empty one.
bj::value turn_values(bool vision = true) {
  core::Provider provider{.id = "p1",
                          .kind = "ollama",
                          .protocol = "ollama",
                          .mode = "local",
                          .name = "Acme",
                          .url = "http://127.0.0.1:1",
                          .command = "",
                          .models = {model(vision)},
                          .extra = {}};
  return bj::object{{"model", core::write_model_info_record(model(vision))},
                    {"provider", core::provider_to_value(provider)},
                    {"effort", "high"},
                    {"project", bj::object{{"id", "proj"}, {"name", "Site"}, {"path", "/work/site"}}}};
}

// Runs the real image store over a temporary folder and replaces what lies outside it: the shell's
// helper, the recognition and the model. Tests flip the lock or cancel a scope from inside those
// replacements, which puts the event at an exact point of the operation.
class MediaOperationsTest : public common::async::testing::AsyncTest {
 protected:
  MediaOperationsTest() {
    media = std::make_shared<MediaService>();
    // Reads the flag at each call, so setting it in the middle of an operation is seen by the next
    // check.
    media->app_locked = [this] { return locked.load(); };
    // One folder for both, so the recognition reports the same image root the store writes to.
    const fs::path root = data.path() / "images";
    media->ocr = std::make_shared<FixedOcr>(root);
    media->images = std::make_shared<media::ImageStore>(
        root, runtime.blocking_pool(),
        [this](bj::value request, common::async::CancellationToken) { return answer_helper(std::move(request)); },
        media->ocr);
  }

  /// The shell's image helper as the import asks it: a 40 x 20 picture.
  Task<Result<bj::value>> answer_helper(bj::value request) {
    // Recorded before anything is answered, so the count below includes the current request.
    helper_requests.push_back(request);
    const bj::object& object = request.as_object();
    // A request with a mode gets just the size back; the others also get picture data.
    if (object.contains("mode")) co_return bj::value(bj::object{{"width", 40}, {"height", 20}});
    // The count runs over the whole test and not per import. The hook therefore fires once, at the
    // third request of the first import that reaches the helper, and that request must not be one
    // with a mode.
    if (on_thumbnail && helper_requests.size() == 3) on_thumbnail();
    co_return bj::value(
        bj::object{{"data", common::text::base64_encode(std::string_view(kPng))}, {"width", 40}, {"height", 20}});
  }

  /// A stored, pending image of chat c1.
  void store_pending_image(std::string_view id = kImageId) {
    // Recognition and description are both pending, so a description run has both steps to do.
    bj::object record{{"id", id},
                      {"name", "Screenshot"},
                      {"chatId", "c1"},
                      {"source", "paste"},
                      {"sha256", std::string(64, 'a')},
                      {"width", 40},
                      {"height", 20},
                      {"at", "2026-01-01T00:00:00.000Z"},
                      {"ocrStatus", "pending"},
                      {"descriptionStatus", "pending"},
                      {"description", ""},
                      {"ocrText", ""},
                      {"notes", bj::array()}};
    // The picture is written before the record that refers to it. A failing ASSERT leaves only
    // this helper, not the test that called it.
    ASSERT_TRUE(run(media::write_image_file(media->images, std::string(id) + ".png", kPng, false)));
    ASSERT_TRUE(run(media::save_image_record(media->images, std::move(record))));
  }

  // Reads straight from the store, past the operations and their lock checks, to show what was
  // saved whatever the caller was told. A failed read gives an empty object, on which at() then
  // throws.
  bj::object stored_record(std::string_view id = kImageId) {
    auto record = run(media::resolve_image_reference(media->images, std::string(id), "c1"));
    EXPECT_TRUE(record) << (record ? "" : record.error().display());
    return record ? *record : bj::object();
  }

  TempDir data;
  std::atomic<bool> locked{false};
  std::shared_ptr<MediaService> media;
  std::vector<bj::value> helper_requests;
  // Runs inside the helper's third answer, while the import is waiting for it; empty means nothing
  // happens there.
  std::function<void()> on_thumbnail;
  std::shared_ptr<RecordingProviderRuntime> provider_runtime = std::make_shared<RecordingProviderRuntime>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

// The script makes the model do what a description must not pass on: stream text, call a tool and
// ask for approval. The result, the request and the sink are then checked in turn.
TEST_F(MediaOperationsTest, TheDescriptionAsksTheChatsModelOnceAndLetsOnlyItsUsageThrough) {
  store_pending_image();
  provider_runtime->script(
      ScriptedTurn{.text = "  A white card.\n",
                   .events = {bj::object{{"type", "delta"}, {"text", "A white"}},
                              bj::object{{"type", "usage-record"}, {"inputTokens", 30}}},
                   .tool = std::pair<std::string, std::string>{"read_file", R"({"path":"README.md"})"},
                   .ask_approval = true});
  auto record =
      run(describe_chat_image(media, provider_runtime, kImageId, "c1", turn_values(), core::new_cancel_scope(), sink));
  ASSERT_TRUE(record) << record.error().display();
  // The script's text has spaces in front and a line break behind; both are trimmed before saving.
  EXPECT_EQ(record->at("description"), "A white card.");
  // Made of the provider's name and the model's id, not of the model's display name, which is
  // Vision X.
  EXPECT_EQ(record->at("descriptionModel"), "Acme / m1");
  EXPECT_EQ(record->at("ocrText"), "Hello world");
  // What the caller gets is the record as it lies in the store, not a shortened copy.
  EXPECT_EQ(stored_record(), *record);

  auto turns = provider_runtime->turns();
  ASSERT_EQ(turns.size(), 1u);
  const core::ModelTurnRequest& request = turns[0].request;
  EXPECT_EQ(request.purpose, "image-description");
  EXPECT_EQ(request.access, "read");
  EXPECT_EQ(request.system_text, media::kImageDescriptionPrompt);
  EXPECT_EQ(request.effort, "");
  EXPECT_TRUE(request.tools.empty());
  EXPECT_EQ(request.output_token_limit, 1600u);
  EXPECT_EQ((std::vector<std::string>{request.chat_id, request.project_id, request.project_name, request.project_path,
                                      request.model.id, request.provider.name}),
            (std::vector<std::string>{"c1", "proj", "Site", "/work/site", "m1", "Acme"}));
  const bj::array expected_messages{bj::object{
      {"role", "user"},
      {"content", "Describe this image for the chat record."},
      {"images", bj::array{"data:image/png;base64," + common::text::base64_encode(std::string_view(kPng))}}}};
  EXPECT_EQ(request.messages, expected_messages);
  // The tool call is answered with an error instead of being left open, so the model's turn can
  // still end normally.
  ASSERT_TRUE(turns[0].tool_result);
  EXPECT_EQ(*turns[0].tool_result, (bj::object{{"error", "Tools are disabled for image description."}}));
  EXPECT_EQ(turns[0].approval, std::optional<bool>(false));

  std::vector<std::string> seen;
  for (const bj::value& event : sink->events()) {
    const bj::object& object = event.as_object();
    // Activities are noted with their title, as type:title, and other events by type alone, so one
    // list shows both kinds in order.
    seen.push_back(std::string(object.at("type").as_string()) +
                   (object.contains("title") ? ":" + std::string(object.at("title").as_string()) : ""));
    if (object.at("type") == "usage-record") {
      // Compared as text, so the order of the keys counts too: the model's own fields first, then
      // the chat and the project that were added.
      EXPECT_EQ(common::json::to_string(event),
                R"({"type":"usage-record","inputTokens":30,"chatId":"c1","projectId":"proj","projectName":"Site"})");
    }
  }
  // The delta is missing, as the description's text must not appear in the chat as if it were the
  // answer. The usage record falls between the start of the description and the saved record.
  EXPECT_EQ(seen, (std::vector<std::string>{"activity:Reading image text", "activity:Describing image", "usage-record",
                                            "activity:Image record saved"}));
}

// Missing vision is not an error: the call succeeds, and the record says why there is no
// description.
TEST_F(MediaOperationsTest, AModelThatReportsNoVisionIsNotAsked) {
  store_pending_image();
  auto record = run(
      describe_chat_image(media, provider_runtime, kImageId, "c1", turn_values(false), core::new_cancel_scope(), sink));
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_EQ(record->at("descriptionStatus"), "unavailable");
  EXPECT_EQ(record->at("notes"),
            (bj::array{"Selected model does not report image support. OCR and original image are retained."}));
  EXPECT_TRUE(provider_runtime->turns().empty());
}

// Both events strike while the model is running, after the first lock check has passed. They
// withhold the answer alike but leave different records: a lock lets the description be saved as
// complete, a stop leaves it pending.
TEST_F(MediaOperationsTest, ALockOrAStopDuringTheDescriptionWithholdsItsRecord) {
  struct Case {
    const char* name;
    const char* image;
    bool lock;
    const char* error;
    const char* stored_status;
  };
  // Each case has its own image, so the second starts from a pending record and not from what the
  // first one saved.
  for (const Case& c :
       {Case{"locked meanwhile", "0b8f7f4e-2a57-4c1e-9d47-0c54f3a5e002", true, kLocked, "complete"},
        Case{"stopped meanwhile", "0b8f7f4e-2a57-4c1e-9d47-0c54f3a5e003", false, "Stopped by you.", "pending"}}) {
    SCOPED_TRACE(c.name);
    store_pending_image(c.image);
    const core::CancelHandle scope = core::new_cancel_scope();
    // on_start runs once the model call has begun. It takes the case by value, so it does not
    // depend on the loop's variable.
    provider_runtime->script(ScriptedTurn{.text = "A white card.", .on_start = [this, scope, c] {
                                            if (c.lock)
                                              locked = true;
                                            else
                                              scope.cancel("Stopped by you.");
                                          }});
    auto record = run(describe_chat_image(media, provider_runtime, c.image, "c1", turn_values(), scope, sink));
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().display(), c.error);
    // Without this the next case would be refused by the first lock check and would not reach the
    // model.
    locked = false;
    EXPECT_EQ(stored_record(c.image).at("descriptionStatus"), c.stored_status);
  }
  // Locked before it starts: nothing is read or asked.
  store_pending_image();
  locked = true;
  // The cases above have already asked the model, so the refusal is measured against this count
  // and not against zero.
  const std::size_t asked = provider_runtime->turns().size();
  auto refused =
      run(describe_chat_image(media, provider_runtime, kImageId, "c1", turn_values(), core::new_cancel_scope(), sink));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), kLocked);
  EXPECT_EQ(provider_runtime->turns().size(), asked);
  locked = false;
  // Recognition comes before the model call, so a status still pending shows that not even the
  // first step was begun.
  EXPECT_EQ(stored_record().at("ocrStatus"), "pending");
}

// Three imports of one picture: refused at the first check, finished but withheld at the second,
// and answered once the app is unlocked.
TEST_F(MediaOperationsTest, AnImportFinishedWhileTheAppLockedKeepsTheImageButNotTheAnswer) {
  const std::string url = "data:image/png;base64," + common::text::base64_encode(std::string_view(kPng));
  locked = true;
  auto refused = run(import_chat_image(media, url, "a.png", "paste", "c1", core::new_cancel_scope()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), kLocked);
  // The refusal came before the store was called. It also leaves the count at zero, which the hook
  // of the next import relies on.
  EXPECT_TRUE(helper_requests.empty());

  locked = false;
  // Locks during the third and last helper request, so the first check has passed and the second
  // has not yet run.
  on_thumbnail = [this] { locked = true; };
  auto withheld = run(import_chat_image(media, url, "a.png", "paste", "c1", core::new_cancel_scope()));
  ASSERT_FALSE(withheld);
  EXPECT_EQ(withheld.error().display(), kLocked);
  EXPECT_EQ(helper_requests.size(), 3u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data.path() / "images")) {
    names.push_back(entry.path().extension().string());
  }
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".json", ".original", ".png"}));

  locked = false;
  on_thumbnail = nullptr;
  // The name is left empty here to show the default; the preview is part of the answer the locked
  // import held back.
  auto record = run(import_chat_image(media, url, "", "paste", "c1", core::new_cancel_scope()));
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_EQ(record->at("name"), "Image");
  EXPECT_TRUE(record->contains("preview"));
}

// The stop comes as late as the helper allows, when the picture has been checked and its thumbnail
// is being answered. Files must not be left from the steps before it.
TEST_F(MediaOperationsTest, AnImportStoppedByItsScopeStoresNothing) {
  const std::string url = "data:image/png;base64," + common::text::base64_encode(std::string_view(kPng));
  const core::CancelHandle scope = core::new_cancel_scope();
  on_thumbnail = [scope] { core::cancel_with_reason(scope, "Stopped by you."); };
  auto stopped = run(import_chat_image(media, url, "a.png", "paste", "c1", scope));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), common::CoreErrorKind::Cancelled);
  EXPECT_EQ(stopped.error().display(), "Stopped by you.");
  // Shows that the import got as far as the last request, so the empty folder is not the result of
  // an early refusal.
  EXPECT_EQ(helper_requests.size(), 3u);
  const fs::path images = data.path() / "images";
  // The folder may not have been made at all. That is asked first because is_empty throws for a
  // path that does not exist.
  EXPECT_TRUE(!fs::exists(images) || fs::is_empty(images));
}

// The role is built without helpers or a media service, as saving and reading back an inline
// picture needs only the folder.
TEST(SaveInlineImage, AnInlinePictureIsSavedOnceByItsDigestAndOtherTextsStayAsTheyAre) {
  TempDir data;
  ImageRole role(nullptr, data.path() / "saved-changes");
  // A text that is not itself a data URL comes back unchanged, even when it contains one further
  // in, as the second does.
  for (const char* text : {"https://example.com/a.png", "see data:image/png;base64,AAAA", ""}) {
    auto kept = role.save_inline_image(text);
    ASSERT_TRUE(kept) << kept.error().display();
    EXPECT_EQ(*kept, text);
  }
  const std::string url = "data:image/png;base64," + common::text::base64_encode(std::string_view(kPng));
  auto first = role.save_inline_image(url);
  auto second = role.save_inline_image(url);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(second) << second.error().display();
  // The name is the digest of the decoded bytes, so saving the same picture again gives the same
  // reference and no second file.
  EXPECT_EQ(*first, "brackmoor-image://saved/" + common::crypto::sha256_hex(std::string_view(kPng)) + ".png");
  EXPECT_EQ(*second, *first);
  // What was saved reads back as the same picture.
  EXPECT_EQ(role.resolve_saved_image(*first), url);
  // The padding sign stands before the last character, which base64 does not allow. A data URL
  // that cannot be decoded is an error and is not kept as plain text.
  auto broken = role.save_inline_image("data:image/png;base64,AA=A");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(), "Invalid image data.");
}

}  // namespace
}  // namespace brackmoor::engine::media_unit
