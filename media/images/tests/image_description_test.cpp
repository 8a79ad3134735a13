/*
 * Runs describe_image against a real image store in a temporary folder, with a scripted text
 * recognition and a scripted model in place of the real ones. A test saves a pending record and a
 * PNG, starts one or more calls, and then compares the answer, the record file on disk, the
 * activities sent and the number of calls each fake saw. Both fakes can be held at a gate, which
 * lets a test cancel, queue a second call or close a lock while the first is at a known step. The
 * gate must be shut before the call starts and opened again for a held call to go on.
 */
#include "media/images/image_description.h"

#include "common/async/cancellation_token.h"
#include "common/async/offload.h"
#include "common/async/race.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/async/timeouts.h"
#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "common/testing/json_text.h"
#include "common/text/base64.h"
#include "common/text/ids.h"
#include "media/images/image_store.h"
#include "media/images/tests/support/image_records.h"
#include "media/ocr/ocr_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Named rather than anonymous: the folder's tests are compiled as one unit.
namespace brackmoor::media::image_description_test {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace async = common::async;
using async::CancellationToken;
using async::Task;
using async::testing::eventually;
using async::testing::finish;
using async::testing::is_ready;
using async::testing::start_here;
using common::CoreError;
using common::Result;
using common::Status;
using common::os::testing::read_plain;
using common::os::testing::TempDir;
using namespace std::chrono_literals;
using testing::keys_of;

const std::string kChat = "chat-7";
// The length 16 is given because the literal holds zero bytes, at which a plain conversion would
// stop: 8 bytes of signature, 4 of length and 4 of chunk name. The tail is not valid UTF-8, so a
// step that treated the picture as text would show.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "picture bytes \xff\xfe";
const std::string kSavedTail = ". Original file and extraction provenance retained.";

/// One scripted answer for every call, read on a blocking thread as the real
/// peers answer, and a gate that holds the calls starting while it is shut.
template <class Answer>
class Script {
 public:
  // Stays in force for later calls until it is replaced. A call held at the gate reads the answer
  // after it is let through, so it gets the one set by then.
  void answer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  // Holds the calls that enter from now on; those already past enter() are not affected. Open the
  // gate before shutting it again, since open() releases the newest gate alone.
  void shut() {
    std::lock_guard lock(mutex_);
    gate_ = CancellationToken();
  }
  // Takes the gate out under the mutex but cancels it after the mutex is free, so that whatever
  // the cancellation sets going can lock the script again. Opening a gate that is not shut does
  // nothing.
  void open() {
    std::optional<CancellationToken> gate;
    {
      std::lock_guard lock(mutex_);
      gate = std::exchange(gate_, std::nullopt);
    }
    if (gate) gate->cancel();
  }
  std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  /// What each call was handed, and its scope.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<CancellationToken> scopes() const {
    std::lock_guard lock(mutex_);
    return scopes_;
  }

  /// Counts a call; its gate when the gate is shut.
  std::optional<CancellationToken> enter(std::string handed, CancellationToken scope) {
    // The count and the gate are handled under one lock. A test that sees calls() rise therefore
    // knows that the call already has its gate, and that a later open() will release it.
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(handed));
    scopes_.push_back(std::move(scope));
    return gate_;
  }
  Task<Answer> reply(async::BlockingPool& pool) {
    // The job reads through `this`, so the script must live until the pool has run it. It returns
    // a copy, which leaves the answer in place for the next call.
    auto read = [this]() -> std::optional<Answer> {
      std::lock_guard lock(mutex_);
      return answer_;
    };
    auto answering = async::offload(pool, std::move(read));
    auto answer = co_await std::move(answering);
    // With no answer set, the test is marked as failed and the caller still gets an ordinary
    // error, so the code under test can run to its end instead of hanging.
    if (!answer) {
      ADD_FAILURE() << "a call without a scripted answer";
      co_return std::unexpected(CoreError::invalid("unscripted"));
    }
    co_return std::move(*answer);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Answer> answer_;
  std::optional<CancellationToken> gate_;
  std::vector<std::string> seen_;
  std::vector<CancellationToken> scopes_;
};

/// The text recognition: a held call waits for its gate without watching its
/// scope, so only the caller can let go of it.
class FakeOcr final : public OcrRunner {
 public:
  FakeOcr(fs::path root, async::BlockingPool& pool) : root_(std::move(root)), pool_(&pool) {}

  /// Runs at the start of each call, on the caller's thread.
  void on_start(std::function<void(const fs::path&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  std::size_t most_at_once() const {
    std::lock_guard lock(mutex_);
    return most_running_;
  }

  const fs::path& image_root() const override { return root_; }

  Task<Result<OcrOutput>> recognize(fs::path image, CancellationToken scope) override {
    std::function<void(const fs::path&)> hook;
    {
      std::lock_guard lock(mutex_);
      // The call is counted before the comparison: the first makes running_ 1 and the peak 1, and
      // a second that overlapped it would make both 2. The peak is never lowered, so it can be
      // read after the calls have ended.
      most_running_ = std::max(most_running_, ++running_);
      hook = hook_;
    }
    // Counts the call as running until it ends or its wait is abandoned.
    struct Running {
      FakeOcr* ocr;
      ~Running() {
        std::lock_guard lock(ocr->mutex_);
        --ocr->running_;
      }
    } running{this};
    EXPECT_TRUE(image.is_absolute() && image.parent_path() == root_) << image;
    auto gate = script.enter(image.string(), std::move(scope));
    // Runs outside the mutex, so a hook may use the fake itself. It comes after the call is
    // counted and before the gate, so it sees the folder as it is when a recognition begins, even
    // for a call that is then held.
    if (hook) hook(image);
    if (gate) {
      auto opening = gate->wait();
      co_await std::move(opening);
    }
    auto answering = script.reply(*pool_);
    co_return co_await std::move(answering);
  }

  Task<void> close() override { co_return; }

  Script<Result<OcrOutput>> script;

 private:
  fs::path root_;
  async::BlockingPool* pool_;
  mutable std::mutex mutex_;
  std::function<void(const fs::path&)> hook_;
  std::size_t running_ = 0;
  std::size_t most_running_ = 0;
};

/// The model call. A held call ends, as a provider's does, with a failure of
/// its own when its scope is cancelled.
class FakeModel : public std::enable_shared_from_this<FakeModel> {
 public:
  explicit FakeModel(async::BlockingPool& pool) : pool_(&pool) {}

  DescribeCall call() {
    // The returned function owns a share of the model, so it stays valid however long the caller
    // keeps it. This needs the model to be held by a shared_ptr already, as the fixture does.
    return [self = shared_from_this()](std::string data_url, CancellationToken scope) {
      return self->describe(std::move(data_url), std::move(scope));
    };
  }

  Script<Result<DescriptionReply>> script;

 private:
  Task<Result<DescriptionReply>> describe(std::string data_url, CancellationToken scope) {
    auto gate = script.enter(std::move(data_url), scope);
    if (gate) {
      auto opened = gate->wait_quietly();
      auto stopped = scope.wait_quietly();
      co_await async::first_ready(std::move(opened), std::move(stopped));
      // The scope is asked, not which wait ended first, so a cancellation wins when both have
      // ended. The text differs from the reasons the tests cancel with, which shows whether the
      // caller answers with the scope's reason or passes this failure on.
      if (scope.is_cancelled()) co_return std::unexpected(CoreError::service("Provider request stopped."));
    }
    auto answering = script.reply(*pool_);
    co_return co_await std::move(answering);
  }

  async::BlockingPool* pool_;
};

/// The events one call handed over.
class EventLog {
 public:
  // The sink points back to the log, so the log must outlive the call that was given it. The mutex
  // lets events arrive on one thread while the test reads them on another.
  ImageEvents sink() {
    return [this](bj::object event) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    };
  }
  std::vector<bj::object> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<bj::object> events_;
};

// The detail is a JSON value and not a string, because a reading activity carries the record's
// name as it stands, which may be a number or null.
bj::object activity(std::string_view title, bj::value detail, std::string_view status) {
  bj::object event;
  event["type"] = "activity";
  event["title"] = title;
  event["detail"] = std::move(detail);
  event["status"] = status;
  return event;
}

// Takes the raw name, while the two helpers below take finished text: for a record without a name
// this activity has null as its detail, where the others say "Image".
bj::object reading(bj::value name) { return activity("Reading image text", std::move(name), "running"); }
bj::object describing(std::string detail) { return activity("Describing image", bj::value(detail), "running"); }
bj::object saved(std::string detail) {
  return activity("Image record saved", bj::value(detail + kSavedTail), "completed");
}

/// A new record of the test's chat; without "name" when `name` is none.
bj::object imported_record(const std::string& id, std::optional<bj::value> name = bj::value("Screenshot")) {
  bj::object record = testing::imported_record(id, kChat);
  if (name) {
    record["name"] = *name;
  } else {
    // The stable form keeps the other members in their order, which the tests compare; a plain
    // erase would move the last member into the gap.
    record.stable_erase("name");
  }
  return record;
}

/// The import's keys, then those the description adds.
std::vector<std::string> import_keys_and(const std::vector<std::string>& added) {
  // Only the keys of this record are used, so the id is mere filling. Taking them from the import
  // helper keeps the expected order in step with it.
  std::vector<std::string> keys = keys_of(imported_record(std::string(36, '0')));
  keys.insert(keys.end(), added.begin(), added.end());
  return keys;
}

OcrOutput ocr_output(std::string text, std::optional<double> confidence,
                     std::string engine = std::string(kOcrEngineLabel)) {
  return OcrOutput{.text = std::move(text), .confidence = confidence, .engine = std::move(engine)};
}

DescriptionReply reply_of(std::string text, bool requested_tools = false) {
  return DescriptionReply{.text = std::move(text), .requested_tools = requested_tools};
}

// The id, the name and the provider are all different, so a test can tell which one was used: the
// stored record is expected to join provider and id, while the activities show the name.
DescriptionModel vision_x() {
  return DescriptionModel{
      .reports_no_vision = false, .model_id = "vision-x-1", .model_name = "Vision X", .provider_name = "Acme"};
}

bj::array notes_of(std::initializer_list<std::string_view> notes) {
  bj::array array;
  for (std::string_view note : notes) array.emplace_back(note);
  return array;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// The common ground of the tests: a fresh folder, a store on it and both fakes, scripted to
// succeed. A test that scripts nothing gets a complete text and a complete description, and
// overrides just the part it is about.
class ImageDescription : public async::testing::AsyncTest {
 protected:
  // The helper call is left empty, and an empty std::function throws when it is called, so
  // describing an image has to manage without it.
  ImageDescription()
      : root(dir / "images"),
        ocr(std::make_shared<FakeOcr>(root, runtime.blocking_pool())),
        model(std::make_shared<FakeModel>(runtime.blocking_pool())),
        store(std::make_shared<ImageStore>(root, runtime.blocking_pool(), ImageHelperCall(), ocr)) {
    ocr->script.answer(ocr_output("Hello world", 92.5));
    model->script.answer(reply_of("A dialog with an OK button."));
  }

  /// Saves the record through the store, and the PNG unless told not to.
  std::string put(const bj::object& record, bool with_png = true) {
    const std::string id(record.at("id").as_string());
    Status stored = run(save_image_record(store, record));
    // The streamed part is evaluated only when the expectation fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(stored) << stored.error().display();
    if (with_png) {
      // The PNG is written as a new file, so calling put twice for one id with a picture is
      // reported as a failure.
      Status png = run(write_image_file(store, id + ".png", kPng, false));
      EXPECT_TRUE(png) << png.error().display();
    }
    return id;
  }
  std::string put_pending(std::optional<bj::value> name = bj::value("Screenshot")) {
    return put(imported_record(common::text::new_uuid_v4(), std::move(name)));
  }

  std::string file_of(const std::string& id) { return read_plain(root / (id + ".json")); }
  // Reads the file directly and not through the store, so a test compares what is on disk, with
  // the members in their written order.
  bj::object stored(const std::string& id) { return common::testing::parse(file_of(id)).as_object(); }

  // A plain function that hands back the task of describe_image; the work is driven by run() or
  // started by start(). The log is taken by reference and must live until that task has ended.
  Task<Result<bj::object>> describing_task(const std::string& id, EventLog& log, CancellationToken scope = {},
                                           DescriptionModel chosen = vision_x()) {
    return describe_image(store, id, kChat, std::move(chosen), model->call(), log.sink(), std::move(scope));
  }
  Result<bj::object> describe(const std::string& id, EventLog& log, CancellationToken scope = {},
                              DescriptionModel chosen = vision_x()) {
    return run(describing_task(id, log, std::move(scope), std::move(chosen)));
  }
  /// The call started on the test's strand.
  Task<std::future<Result<bj::object>>> start(const std::string& id, EventLog& log, CancellationToken scope = {}) {
    // Gives back a future instead of the record, so the test can go on while the call waits at a
    // gate or a lock. The future is later passed to finish().
    auto call = describing_task(id, log, std::move(scope));
    co_return co_await start_here(std::move(call));
  }

  TempDir dir;
  fs::path root;
  std::shared_ptr<FakeOcr> ocr;
  std::shared_ptr<FakeModel> model;
  std::shared_ptr<ImageStore> store;
};

/// Lets the other tasks of the test run for a while.
Task<void> settle() {
  // Used where a test shows that something does not happen: there is no condition to wait for, so
  // the other call simply gets 100 ms in which it could go wrong.
  auto pause = async::sleep_for_quietly(100ms);
  co_await std::move(pause);
}

TEST_F(ImageDescription, APendingImageIsReadThenDescribedAndSavedWithItsFieldsInOrder) {
  // Blank lines and spaces surround the text, while the line break in its middle belongs to it:
  // the record is expected to hold "Hello world\nSecond line".
  ocr->script.answer(ocr_output("\n\n  Hello world\nSecond line \n\n", 92.5));
  model->script.answer(reply_of("  A dialog with an OK button.\n"));
  const std::string id = put_pending();
  EventLog log;
  CancellationToken scope;

  auto described = describe(id, log, scope);
  ASSERT_TRUE(described) << described.error().display();

  // The order of the keys is compared on its own, because two JSON objects are equal whatever the
  // order of their members.
  EXPECT_EQ(keys_of(*described), import_keys_and({"ocrConfidence", "ocrEngine", "descriptionModel"}));
  bj::object expected = imported_record(id);
  expected["ocrStatus"] = "complete";
  expected["descriptionStatus"] = "complete";
  expected["description"] = "A dialog with an OK button.";
  expected["ocrText"] = "Hello world\nSecond line";
  expected["ocrConfidence"] = 92.5;
  expected["ocrEngine"] = "Tesseract 5 native (eng)";
  expected["descriptionModel"] = "Acme / vision-x-1";
  EXPECT_EQ(*described, expected);
  EXPECT_EQ(stored(id), expected);
  EXPECT_EQ(keys_of(stored(id)), keys_of(expected));

  EXPECT_EQ(log.events(), (std::vector<bj::object>{
                              reading(bj::value("Screenshot")),
                              describing("Screenshot \u00b7 Vision X"),
                              saved("Screenshot: OCR complete; visual description complete"),
                          }));
  EXPECT_EQ(ocr->script.seen(), std::vector<std::string>{(root / (id + ".png")).string()});
  EXPECT_EQ(model->script.seen(),
            std::vector<std::string>{"data:image/png;base64," + common::text::base64_encode(kPng)});
  // Both were handed the caller's scope (or one that ends with it).
  scope.cancel("Stopped by you.");
  EXPECT_TRUE(ocr->script.scopes().at(0).is_cancelled());
  EXPECT_TRUE(model->script.scopes().at(0).is_cancelled());
}

// Only the exact text "pending" leaves work to do. A null, a number or "PENDING" in capitals
// counts as finished, and a status that is no text is reported as "unavailable" without being
// changed in the record.
TEST_F(ImageDescription, AFinishedRecordIsReturnedAsStoredWithOnlyTheClosingActivity) {
  struct Case {
    std::string what;
    bj::value ocr_status;
    bj::value description_status;
    std::optional<bj::value> name;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"both complete", "complete", "complete", bj::value("Screenshot"),
       "Screenshot: OCR complete; visual description complete"},
      {"failed and unavailable", "failed", "unavailable", bj::value("Screenshot"),
       "Screenshot: OCR failed; visual description unavailable"},
      {"no name", "complete", "unavailable", std::nullopt, "Image: OCR complete; visual description unavailable"},
      {"a name that is no text", "failed", "complete", bj::value(7), "Image: OCR failed; visual description complete"},
      {"statuses that are no text", bj::value(nullptr), bj::value(3), bj::value("Screenshot"),
       "Screenshot: OCR unavailable; visual description unavailable"},
      {"a status in capitals", "PENDING", "complete", bj::value("Screenshot"),
       "Screenshot: OCR PENDING; visual description complete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = common::text::new_uuid_v4();
    bj::object record = imported_record(id, c.name);
    record["ocrStatus"] = c.ocr_status;
    record["descriptionStatus"] = c.description_status;
    record["ocrText"] = "kept";
    // Indented text: a save would write it compact.
    const std::string text = common::json::to_pretty_string(record);
    // Written as a plain file, since save_image_record would store it compact. If the file still
    // has its indented text afterwards, the call did not save the record again.
    Status written = run(write_image_file(store, id + ".json", text, false));
    ASSERT_TRUE(written);
    EventLog log;

    auto described = describe(id, log);
    ASSERT_TRUE(described) << described.error().display();
    EXPECT_EQ(*described, record);
    EXPECT_EQ(file_of(id), text);
    EXPECT_EQ(log.events(), std::vector<bj::object>{saved(c.detail)});
  }
  // Checked after the loop, so the zero covers every case above.
  EXPECT_EQ(ocr->script.calls(), 0u);
  EXPECT_EQ(model->script.calls(), 0u);
}

// Each case goes through the whole call, so the cleaned values are checked both in the answer and
// in the saved file.
TEST_F(ImageDescription, TheRecognitionIsStoredTrimmedCutAndWithAConfidenceOnlyFromZeroToHundred) {
  struct Case {
    std::string what;
    OcrOutput output;
    std::string text;
    bj::value confidence;
    std::string engine;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  const std::string label(kOcrEngineLabel);
  // The text is trimmed first and then cut to 32,000 UTF-16 units. Two spaces, 32,000 letters and
  // two spaces therefore keep every letter, where cutting first would keep 31,998. An emoji takes
  // two units: after 31,999 letters it would end at 32,001, so it is dropped whole and 31,999
  // remain. The engine name is treated alike, with 99 letters left of 101 units. The literal with
  // the broken byte is split because "cd" would otherwise be read as part of the hex escape.
  const std::vector<Case> cases = {
      {"blank lines around", ocr_output("\n \nLine one\nLine two\n\t\n", 92.5), "Line one\nLine two", 92.5, label},
      {"no words", ocr_output("", std::nullopt), "", nullptr, label},
      {"no confidence", ocr_output("Words", std::nullopt), "Words", nullptr, label},
      {"confidence 100", ocr_output("Words", 100.0), "Words", 100.0, label},
      {"confidence 0", ocr_output("Words", 0.0), "Words", 0.0, label},
      {"confidence above 100", ocr_output("Words", 100.5), "Words", nullptr, label},
      {"negative confidence", ocr_output("Words", -0.5), "Words", nullptr, label},
      {"confidence not a number", ocr_output("Words", nan), "Words", nullptr, label},
      {"infinite confidence", ocr_output("Words", infinity), "Words", nullptr, label},
      {"32,000 units exactly", ocr_output(std::string(32'000, 'a'), 90.0), std::string(32'000, 'a'), 90.0, label},
      {"one unit over", ocr_output(std::string(32'000, 'a') + "b", 90.0), std::string(32'000, 'a'), 90.0, label},
      {"an emoji across the bound", ocr_output(std::string(31'999, 'a') + "\U0001F600", 90.0), std::string(31'999, 'a'),
       90.0, label},
      {"cut after the trim", ocr_output("  " + std::string(32'000, 'a') + "  ", 90.0), std::string(32'000, 'a'), 90.0,
       label},
      {"a broken byte",
       ocr_output("ab\xff"
                  "cd",
                  90.0),
       "ab\uFFFDcd", 90.0, label},
      {"a long engine name", ocr_output("Words", 90.0, std::string(99, 'e') + "\U0001F600"), "Words", 90.0,
       std::string(99, 'e')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ocr->script.answer(c.output);
    const std::string id = put_pending();
    EventLog log;

    auto described = describe(id, log);
    ASSERT_TRUE(described) << described.error().display();
    // The confidence key is expected even when its value is null: a refused confidence is stored
    // as null, not left out.
    EXPECT_EQ(keys_of(*described), import_keys_and({"ocrConfidence", "ocrEngine", "descriptionModel"}));
    EXPECT_EQ(described->at("ocrStatus"), "complete");
    EXPECT_EQ(described->at("ocrText"), bj::value(c.text));
    EXPECT_EQ(described->at("ocrConfidence"), c.confidence);
    EXPECT_EQ(described->at("ocrEngine"), bj::value(c.engine));
    EXPECT_EQ(described->at("notes"), bj::array());
    EXPECT_EQ(stored(id), *described);
  }
}

// A recognition that fails does not end the call. Its error becomes a note behind "OCR
// unavailable: ", the status becomes "failed", and neither the confidence nor the engine key is
// added.
TEST_F(ImageDescription, AFailedRecognitionIsNotedAndTheDescriptionStillRuns) {
  ocr->script.answer(std::unexpected(CoreError::invalid("Native OCR process returned a failure status.")));
  const std::string id = put_pending();
  EventLog log;

  auto described = describe(id, log);
  ASSERT_TRUE(described) << described.error().display();
  // The recognition's own fields stay as they were.
  EXPECT_EQ(keys_of(*described), import_keys_and({"descriptionModel"}));
  EXPECT_EQ(described->at("ocrStatus"), "failed");
  EXPECT_EQ(described->at("ocrText"), "");
  EXPECT_EQ(described->at("notes"), notes_of({"OCR unavailable: Native OCR process returned a failure status."}));
  EXPECT_EQ(described->at("descriptionStatus"), "complete");
  EXPECT_EQ(described->at("description"), "A dialog with an OK button.");
  EXPECT_EQ(stored(id), *described);
  EXPECT_EQ(model->script.calls(), 1u);
  EXPECT_EQ(log.events().back(), saved("Screenshot: OCR failed; visual description complete"));
}

// A model that fails or answers nothing useful still gives a successful call: the reason goes into
// the notes, and the record is finished as "unavailable" instead of staying pending.
TEST_F(ImageDescription, TheModelsReplyIsStoredTrimmedAndCutOrMarkedUnavailableWithItsReason) {
  struct Case {
    std::string what;
    Result<DescriptionReply> reply;
    std::string status;
    std::string description;
    std::optional<std::string> note;
  };
  const std::string unusable = "Visual description unavailable: Model returned no usable visual description.";
  const std::vector<Case> cases = {
      {"a tool request alone", reply_of("", true), "unavailable", "", unusable},
      {"a tool request with text", reply_of("A window.", true), "unavailable", "", unusable},
      {"white space only", reply_of(" \n\t \u3000"), "unavailable", "", unusable},
      {"an empty reply", reply_of(""), "unavailable", "", unusable},
      {"a failed call", std::unexpected(CoreError::service("Provider is unreachable.")), "unavailable", "",
       "Visual description unavailable: Provider is unreachable."},
      {"3,000 characters", reply_of(std::string(3'000, 'x')), "complete", std::string(2'500, 'x'), std::nullopt},
      {"an emoji across the bound", reply_of(std::string(2'499, 'x') + "\U0001F600"), "complete",
       std::string(2'499, 'x'), std::nullopt},
      {"multi-byte characters counted once", reply_of(repeated("\u00e9", 2'600)), "complete", repeated("\u00e9", 2'500),
       std::nullopt},
      {"space around", reply_of("\n  A red error dialog.  \n"), "complete", "A red error dialog.", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model->script.answer(c.reply);
    const std::string id = put_pending();
    EventLog log;

    auto described = describe(id, log);
    ASSERT_TRUE(described) << described.error().display();
    EXPECT_EQ(described->at("descriptionStatus"), bj::value(c.status));
    EXPECT_EQ(described->at("description"), bj::value(c.description));
    EXPECT_EQ(described->at("notes"), c.note ? notes_of({*c.note}) : bj::array());
    if (c.status == "complete") {
      EXPECT_EQ(described->at("descriptionModel"), "Acme / vision-x-1");
    } else {
      // The model is named only beside a description it gave; an unavailable one leaves the key
      // out.
      EXPECT_FALSE(described->contains("descriptionModel"));
    }
    EXPECT_EQ(stored(id), *described);
    EXPECT_EQ(log.events().back(), saved("Screenshot: OCR complete; visual description " + c.status));
  }
}

// The text recognition does not depend on the model, so it still runs and is saved. The
// description step is skipped before its activity is sent, which leaves two events instead of
// three.
TEST_F(ImageDescription, AModelThatReportsNoVisionIsNotAskedAndTheRecordSaysWhy) {
  const std::string id = put_pending();
  EventLog log;
  DescriptionModel blind = vision_x();
  blind.reports_no_vision = true;

  auto described = describe(id, log, {}, blind);
  ASSERT_TRUE(described) << described.error().display();
  EXPECT_EQ(model->script.calls(), 0u);
  EXPECT_EQ(ocr->script.calls(), 1u);
  EXPECT_EQ(keys_of(*described), import_keys_and({"ocrConfidence", "ocrEngine"}));
  EXPECT_EQ(described->at("ocrStatus"), "complete");
  EXPECT_EQ(described->at("descriptionStatus"), "unavailable");
  EXPECT_EQ(described->at("description"), "");
  EXPECT_EQ(described->at("notes"),
            notes_of({"Selected model does not report image support. OCR and original image are retained."}));
  EXPECT_EQ(stored(id), *described);
  EXPECT_EQ(log.events(), (std::vector<bj::object>{
                              reading(bj::value("Screenshot")),
                              saved("Screenshot: OCR complete; visual description unavailable"),
                          }));
}

TEST_F(ImageDescription, TheActivitiesNameTheImageAndTheModel) {
  struct Case {
    std::string what;
    std::optional<bj::value> name;
    std::string model_name;
    bj::value reading_detail;
    std::string describing_detail;
    std::string saved_detail;
  };
  // An empty model name falls back to the model's id. A missing or non-text image name becomes
  // "Image" in the composed details, but the reading activity passes the raw value on, here null
  // or 42.
  const std::vector<Case> cases = {
      {"named image and model", bj::value("Screenshot"), "Vision X", bj::value("Screenshot"),
       "Screenshot \u00b7 Vision X", "Screenshot: OCR complete; visual description complete"},
      {"a model without a name", bj::value("Screenshot"), "", bj::value("Screenshot"), "Screenshot \u00b7 vision-x-1",
       "Screenshot: OCR complete; visual description complete"},
      {"an image without a name", std::nullopt, "Vision X", bj::value(nullptr), "Image \u00b7 Vision X",
       "Image: OCR complete; visual description complete"},
      {"a name that is no text", bj::value(42), "Vision X", bj::value(42), "Image \u00b7 Vision X",
       "Image: OCR complete; visual description complete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = put_pending(c.name);
    EventLog log;
    DescriptionModel chosen = vision_x();
    chosen.model_name = c.model_name;

    auto described = describe(id, log, {}, chosen);
    ASSERT_TRUE(described) << described.error().display();
    EXPECT_EQ(described->at("descriptionModel"), "Acme / vision-x-1");
    EXPECT_EQ(log.events(), (std::vector<bj::object>{
                                reading(c.reading_detail),
                                describing(c.describing_detail),
                                saved(c.saved_detail),
                            }));
  }
}

TEST_F(ImageDescription, TwoCallsForOnePendingImageRecogniseAndDescribeItOnce) {
  const std::string id = put_pending();
  ocr->script.shut();
  // The coroutine uses the captures of a temporary lambda. They stay valid because run() returns
  // only when the task has ended, which is before the end of this statement.
  run([&]() -> Task<void> {
    EventLog first_log;
    EventLog second_log;
    auto first = co_await start(id, first_log);
    const bool entered = co_await eventually([&] { return ocr->script.calls() == 1; });
    // The usual ASSERT macros contain a plain return, which a coroutine does not allow, so the CO_
    // form is needed in these bodies.
    CO_ASSERT_TRUE(entered);
    auto second = co_await start(id, second_log);
    co_await settle();
    // The first call is held in its recognition with the image's lock taken, so the second must
    // still be waiting and must not have reached the recognition.
    EXPECT_FALSE(is_ready(second));
    EXPECT_EQ(ocr->script.calls(), 1u);
    ocr->script.open();

    auto first_record = co_await finish(first);
    auto second_record = co_await finish(second);
    CO_ASSERT_TRUE(first_record && second_record);
    EXPECT_EQ(ocr->script.calls(), 1u);
    EXPECT_EQ(model->script.calls(), 1u);
    EXPECT_EQ(first_record->at("descriptionStatus"), "complete");
    EXPECT_EQ(*second_record, *first_record);
    EXPECT_EQ(first_log.events().size(), 3u);
    // Once the second call gets the lock it finds the record finished, so it sends just the
    // closing activity. Had it kept a record read before the wait, it would have seen "pending"
    // and done the work again.
    EXPECT_EQ(second_log.events(),
              std::vector<bj::object>{saved("Screenshot: OCR complete; visual description complete")});
  }());
  // A lock's entry is expected to vanish with its last user, so none may be left after both calls.
  EXPECT_EQ(store->image_locks().live_keys(), 0u);
}

// Runs once with a reason and once without, where the error text is expected to be "Cancelled.".
// The stopped call must leave the record file byte for byte as it was, with no note and no failed
// status, so that the next call starts afresh.
TEST_F(ImageDescription, CancellingTheRecognitionLeavesTheImagePendingForTheNextCall) {
  struct Case {
    std::optional<std::string> reason;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{"Stopped by you.", "Stopped by you."}, {std::nullopt, "Cancelled."}}) {
    SCOPED_TRACE(c.text);
    const std::string id = put_pending();
    const std::string before = file_of(id);
    // The fake counts across both cases, so each one measures from its own start: 0 in the first,
    // 2 in the second.
    const std::size_t calls_before = ocr->script.calls();
    ocr->script.shut();
    CancellationToken scope;
    EventLog log;
    run([&]() -> Task<void> {
      auto call = co_await start(id, log, scope);
      const bool entered = co_await eventually([&] { return ocr->script.calls() == calls_before + 1; });
      CO_ASSERT_TRUE(entered);
      scope.cancel(c.reason);
      // The fake holds on without watching the scope: the call itself lets go.
      auto ended = co_await finish(call);
      EXPECT_EQ(ended, Result<bj::object>(std::unexpected(CoreError::cancelled(c.text))));
    }());
    // Must come before the next describe, which would otherwise be held at the gate as well.
    ocr->script.open();
    EXPECT_EQ(file_of(id), before);
    EXPECT_EQ(log.events(), std::vector<bj::object>{reading(bj::value("Screenshot"))});
    EXPECT_EQ(store->ocr_lock().available(), 1u);
    EXPECT_EQ(store->image_locks().live_keys(), 0u);

    EventLog again;
    auto described = describe(id, again);
    ASSERT_TRUE(described) << described.error().display();
    // One call was cancelled and one is the new attempt: the second case, starting at 2, ends at
    // 4.
    EXPECT_EQ(ocr->script.calls(), calls_before + 2);
    EXPECT_EQ(described->at("ocrStatus"), "complete");
    EXPECT_EQ(described->at("descriptionStatus"), "complete");
  }
}

// The text is saved before the model is asked, so a cancellation at the model loses just the
// description. The next call then reads no text again: the recognition stays at one call and no
// reading activity is sent.
TEST_F(ImageDescription, CancellingTheModelCallKeepsTheSavedTextAndLeavesTheDescriptionPending) {
  const std::string id = put_pending();
  model->script.shut();
  CancellationToken scope;
  EventLog log;
  run([&]() -> Task<void> {
    auto call = co_await start(id, log, scope);
    const bool asked = co_await eventually([&] { return model->script.calls() == 1; });
    CO_ASSERT_TRUE(asked);
    scope.cancel("Stopped by you.");
    // The model ends with a failure of its own; the call answers the scope's reason.
    auto ended = co_await finish(call);
    EXPECT_EQ(ended, Result<bj::object>(std::unexpected(CoreError::cancelled("Stopped by you."))));
  }());
  model->script.open();
  bj::object after = stored(id);
  EXPECT_EQ(after.at("ocrStatus"), "complete");
  EXPECT_EQ(after.at("descriptionStatus"), "pending");
  EXPECT_EQ(after.at("notes"), bj::array());

  EventLog again;
  auto described = describe(id, again);
  ASSERT_TRUE(described) << described.error().display();
  EXPECT_EQ(ocr->script.calls(), 1u);
  EXPECT_EQ(model->script.calls(), 2u);
  EXPECT_EQ(described->at("descriptionStatus"), "complete");
  EXPECT_EQ(again.events(), (std::vector<bj::object>{
                                describing("Screenshot \u00b7 Vision X"),
                                saved("Screenshot: OCR complete; visual description complete"),
                            }));
}

// Waiting for another call's lock must not hold up a cancellation. The second call ends at once
// with its own reason, while the first, which has a scope of its own, goes on and finishes.
TEST_F(ImageDescription, ACallWaitingForTheImagesLockEndsWhenItsScopeIsCancelled) {
  const std::string id = put_pending();
  ocr->script.shut();
  run([&]() -> Task<void> {
    EventLog first_log;
    EventLog second_log;
    CancellationToken second_scope;
    auto first = co_await start(id, first_log);
    const bool entered = co_await eventually([&] { return ocr->script.calls() == 1; });
    CO_ASSERT_TRUE(entered);
    auto second = co_await start(id, second_log, second_scope);
    co_await settle();
    second_scope.cancel("Chat closed.");
    auto second_ended = co_await finish(second);
    EXPECT_EQ(second_ended, Result<bj::object>(std::unexpected(CoreError::cancelled("Chat closed."))));
    EXPECT_FALSE(is_ready(first));
    // The reading activity belongs to the work done under the lock, so a call that never got the
    // lock has sent nothing.
    EXPECT_TRUE(second_log.events().empty());
    ocr->script.open();
    auto first_record = co_await finish(first);
    EXPECT_TRUE(first_record);
  }());
  EXPECT_EQ(ocr->script.calls(), 1u);
}

TEST_F(ImageDescription, ErrorsBeforeTheWorkAreAnsweredAndChangeNothing) {
  const std::string id = put_pending();
  const std::string before = file_of(id);
  CancellationToken cancelled;
  cancelled.cancel("Stopped by you.");
  struct Case {
    std::string what;
    std::string reference;
    std::string chat;
    CancellationToken scope;
    CoreError error;
  };
  // The order of the checks shows here: with a cancelled scope and a bad reference, the
  // cancellation is the answer. The last case cuts one character off a valid id, which leaves 35
  // bytes instead of 36.
  const std::vector<Case> cases = {
      {"cancelled before the start", id, kChat, cancelled, CoreError::cancelled("Stopped by you.")},
      {"cancelled, bad reference", "nope", kChat, cancelled, CoreError::cancelled("Stopped by you.")},
      {"another chat's image",
       id,
       "chat-8",
       {},
       CoreError::invalid("Image belongs to a different chat or is unavailable.")},
      {"no such image", common::text::new_uuid_v4(), kChat, {}, CoreError::invalid("Image record not found.")},
      {"not a reference", id.substr(1), kChat, {}, CoreError::invalid("Invalid image reference.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EventLog log;
    auto described = run(describe_image(store, c.reference, c.chat, vision_x(), model->call(), log.sink(), c.scope));
    EXPECT_EQ(described, Result<bj::object>(std::unexpected(c.error)));
    EXPECT_TRUE(log.events().empty());
  }
  // One comparison after the loop is enough, as the cases share this one image and none may have
  // touched its record.
  EXPECT_EQ(file_of(id), before);
  EXPECT_EQ(ocr->script.calls(), 0u);
  EXPECT_EQ(model->script.calls(), 0u);
}

TEST_F(ImageDescription, APictureThatCannotBeLoadedEndsTheCallWithTheDescriptionStillPending) {
  // Only the record is stored. The recognition still succeeds because the fake checks the path it
  // is given and does not open the file; the missing PNG is met when the picture is loaded for the
  // model.
  const std::string id = put(imported_record(common::text::new_uuid_v4()), false);
  EventLog log;

  auto described = describe(id, log);
  // The text speaks of a record although it is the picture that is missing, because
  // read_image_file answers every missing file with it.
  EXPECT_EQ(described, Result<bj::object>(std::unexpected(CoreError::invalid("Image record not found."))));
  EXPECT_EQ(model->script.calls(), 0u);
  bj::object after = stored(id);
  // The recognition was saved before the description began.
  EXPECT_EQ(after.at("ocrStatus"), "complete");
  EXPECT_EQ(after.at("descriptionStatus"), "pending");
  EXPECT_EQ(after.at("notes"), bj::array());
  // The describing activity is sent before the picture is loaded, so it appears here without a
  // closing activity after it.
  EXPECT_EQ(log.events(), (std::vector<bj::object>{
                              reading(bj::value("Screenshot")),
                              describing("Screenshot \u00b7 Vision X"),
                          }));
}

TEST_F(ImageDescription, AFailedSaveIsAnsweredAndLetsBothLocksGo) {
  const std::string id = put_pending();
  // A folder where the record goes: the record can be read no more, and the
  // save after the recognition fails.
  ocr->on_start([&](const fs::path&) {
    fs::remove(root / (id + ".json"));
    fs::create_directories(root / (id + ".json") / "inside");
  });
  EventLog log;

  auto described = describe(id, log);
  ASSERT_FALSE(described);
  EXPECT_EQ(described.error().kind(), common::CoreErrorKind::Storage);
  EXPECT_EQ(model->script.calls(), 0u);
  // An early end must give back both the recognition permit and the image's lock, or the next
  // image would wait for ever.
  EXPECT_EQ(store->ocr_lock().available(), 1u);
  EXPECT_EQ(store->image_locks().live_keys(), 0u);
  EXPECT_EQ(log.events(), std::vector<bj::object>{reading(bj::value("Screenshot"))});
}

// Covers both ways to meet a closed recognition lock: a call already queued when it closes, and
// one that comes later. Each gets the same error and leaves its record pending and unchanged.
TEST_F(ImageDescription, AClosedTextReaderIsRefusedBeforeAndWhileItIsAwaited) {
  const std::string held = put_pending();
  const std::string waiting = put_pending();
  const std::string waiting_before = file_of(waiting);
  ocr->script.shut();
  run([&]() -> Task<void> {
    EventLog held_log;
    EventLog waiting_log;
    auto first = co_await start(held, held_log);
    const bool entered = co_await eventually([&] { return ocr->script.calls() == 1; });
    CO_ASSERT_TRUE(entered);
    auto second = co_await start(waiting, waiting_log);
    // Closing has to wait until the second call is really in the queue; otherwise this would test
    // a call arriving after the close, which the end of the test does.
    const bool queued = co_await eventually([&] { return store->ocr_lock().waiting() == 1; });
    CO_ASSERT_TRUE(queued);
    store->ocr_lock().close();
    auto refused = co_await finish(second);
    EXPECT_EQ(refused, Result<bj::object>(std::unexpected(CoreError::invalid("Image text reader closed."))));
    // The recognition under way keeps its permit and finishes.
    ocr->script.open();
    auto finished = co_await finish(first);
    CO_ASSERT_TRUE(finished);
    EXPECT_EQ(finished->at("ocrStatus"), "complete");
  }());
  EXPECT_EQ(file_of(waiting), waiting_before);

  EventLog log;
  auto refused = describe(waiting, log);
  EXPECT_EQ(refused, Result<bj::object>(std::unexpected(CoreError::invalid("Image text reader closed."))));
  // The one recognition and the one model call are those of the held image; neither refused call
  // got that far.
  EXPECT_EQ(ocr->script.calls(), 1u);
  EXPECT_EQ(model->script.calls(), 1u);
  EXPECT_EQ(file_of(waiting), waiting_before);
}

TEST_F(ImageDescription, OneRecognitionRunsAtATimeUntilItsRecordIsSaved) {
  const std::string first_id = put_pending();
  const std::string second_id = put_pending();
  std::mutex seen_mutex;
  std::vector<std::string> first_status_seen;
  // When the second image's recognition starts, the first one's record is read from disk. Finding
  // "complete" there shows that the lock was kept until the save was done, not just until the
  // recognition returned.
  ocr->on_start([&](const fs::path& image) {
    if (image.filename() != second_id + ".png") return;
    std::lock_guard lock(seen_mutex);
    first_status_seen.emplace_back(stored(first_id).at("ocrStatus").as_string());
  });
  ocr->script.shut();
  run([&]() -> Task<void> {
    EventLog first_log;
    EventLog second_log;
    auto first = co_await start(first_id, first_log);
    const bool entered = co_await eventually([&] { return ocr->script.calls() == 1; });
    CO_ASSERT_TRUE(entered);
    auto second = co_await start(second_id, second_log);
    const bool queued = co_await eventually([&] { return store->ocr_lock().waiting() == 1; });
    CO_ASSERT_TRUE(queued);
    EXPECT_EQ(ocr->script.calls(), 1u);
    // Releases the first call and leaves the gate open, so the second passes straight through once
    // it has the permit.
    ocr->script.open();
    auto first_record = co_await finish(first);
    auto second_record = co_await finish(second);
    EXPECT_TRUE(first_record && second_record);
  }());
  // The peak is taken over the whole test, so it would also show an overlap between two of the
  // checks above.
  EXPECT_EQ(ocr->most_at_once(), 1u);
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(first_status_seen, std::vector<std::string>{"complete"});
}

// The counterpart of the test before: the lock covers recognition and first save, not the slow
// model call. Were it kept longer, the second image could not be read while the first waits, and
// the wait for two model calls would run out.
TEST_F(ImageDescription, TheDescriptionRunsWithoutTheRecognitionLock) {
  const std::string first_id = put_pending();
  const std::string second_id = put_pending();
  model->script.shut();
  run([&]() -> Task<void> {
    EventLog first_log;
    EventLog second_log;
    auto first = co_await start(first_id, first_log);
    const bool first_asked = co_await eventually([&] { return model->script.calls() == 1; });
    CO_ASSERT_TRUE(first_asked);
    // The first call waits for its model: the second image is read meanwhile.
    auto second = co_await start(second_id, second_log);
    const bool both_asked = co_await eventually([&] { return model->script.calls() == 2; });
    CO_ASSERT_TRUE(both_asked);
    EXPECT_EQ(ocr->script.calls(), 2u);
    model->script.open();
    auto first_record = co_await finish(first);
    auto second_record = co_await finish(second);
    EXPECT_TRUE(first_record && second_record);
  }());
}

// Works through 100 batches of 100 images. Every record is stored as finished, so the calls do
// nothing but take the image's lock, read the record and send the closing activity.
TEST_F(ImageDescription, TenThousandImagesLeaveNoLocksBehind) {
  constexpr std::size_t kImages = 10'000;
  constexpr std::size_t kAtOnce = 100;
  std::vector<std::string> ids;
  ids.reserve(kImages);
  for (std::size_t i = 0; i < kImages; ++i) ids.push_back(common::text::new_uuid_v4());
  run([&]() -> Task<void> {
    for (std::size_t start_at = 0; start_at < kImages; start_at += kAtOnce) {
      std::vector<std::future<Status>> saves;
      for (std::size_t i = start_at; i < start_at + kAtOnce; ++i) {
        bj::object record = imported_record(ids[i]);
        record["ocrStatus"] = "complete";
        record["descriptionStatus"] = "complete";
        auto saving = save_image_record(store, std::move(record));
        saves.push_back(co_await start_here(std::move(saving)));
      }
      for (auto& save : saves) {
        auto done = co_await finish(save);
        CO_ASSERT_TRUE(done);
      }
    }
    EventLog log;
    std::size_t described = 0;
    for (std::size_t start_at = 0; start_at < kImages; start_at += kAtOnce) {
      std::vector<std::future<Result<bj::object>>> calls;
      for (std::size_t i = start_at; i < start_at + kAtOnce; ++i) calls.push_back(co_await start(ids[i], log));
      for (auto& call : calls) {
        auto record = co_await finish(call);
        if (record) ++described;
      }
      // The batch has ended by now, so its locks should be going. If an entry stayed for each
      // image, the second batch would bring the count to 200 and fail here.
      EXPECT_LE(store->image_locks().live_keys(), kAtOnce);
    }
    EXPECT_EQ(described, kImages);
  }());
  EXPECT_EQ(store->image_locks().live_keys(), 0u);
  EXPECT_EQ(ocr->script.calls(), 0u);
}

}  // namespace brackmoor::media::image_description_test
