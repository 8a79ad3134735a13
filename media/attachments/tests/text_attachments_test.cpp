#include "media/attachments/text_attachments.h"

#include "common/async/blocking_pool.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "common/text/text.h"
#include "common/text/time.h"
#include "media/attachments/private_files.h"
#include "media/attachments/tests/expect_core_error.h"
#include "media/attachments/tests/refused_record_files.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brackmoor::media::text_attachment_tests {

namespace async = common::async;
namespace bj = boost::json;
namespace fs = std::filesystem;
using async::testing::finish;
using async::testing::start_here;
using common::CoreError;
using common::CoreErrorKind;
using common::os::testing::mode_of;
using common::os::testing::read_plain;
using common::os::testing::TempDir;
using common::os::testing::write_plain;
using testing::expect_error;

constexpr std::string_view kChat = "chat-a";
// A well-formed reference for planted records; a string of another shape would be refused before
// its file was read.
constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The "sha256" is not the digest of "hi", and the record still loads: reading compares only
// "chatId" and "id", so tests vary just those.
bj::object record_of(std::string_view id, std::string_view chat) {
  return bj::object{{"id", id},
                    {"kind", "file"},
                    {"chatId", chat},
                    {"name", "a.txt"},
                    {"content", "hi"},
                    {"bytes", 2},
                    {"sha256", "00"},
                    {"at", "2026-12-16T19:56:40.123Z"},
                    {"source", "user attachment"},
                    {"readOnly", true}};
}

// The cloud owner as a test sees it: what it was asked, and its answer.
struct CloudOwner {
  // One entry a call, "<reference> <chat>", with " cancelled" added when the scope was already
  // stopped as the owner was asked.
  std::vector<std::string> asked;
  common::Result<bj::object> answer = bj::object{{"id", "cloud"}};
  // Runs after the question is noted and before the answer is copied, so a test can change the
  // world in the middle of a load.
  std::function<void()> during;
};

// Takes the owner by value, so the coroutine's own frame keeps it alive however long the task
// waits.
async::Task<common::Result<bj::object>> ask_cloud(std::shared_ptr<CloudOwner> owner, std::string reference,
                                                  std::string chat_id, async::CancellationToken scope) {
  owner->asked.push_back(reference + " " + chat_id + (scope.is_cancelled() ? " cancelled" : ""));
  if (owner->during) owner->during();
  co_return owner->answer;
}

class TextAttachmentsTest : public async::testing::AsyncTest {
 protected:
  TextAttachmentsTest() { use_pool(runtime.blocking_pool()); }

  // Replaces the store only: folder, lock flag and cloud owner carry over, so records written
  // through the old store load through the new one. The store keeps just the pool's address, so no
  // call may go through it once that pool is gone.
  void use_pool(async::BlockingPool& pool, bool with_cloud = true) {
    TextAttachmentStore::CloudLoader loader;
    if (with_cloud) {
      // Captures the pointer, not the owner's present state: a later change of the answer reaches
      // stores already built.
      loader = [owner = cloud](std::string reference, std::string chat_id, async::CancellationToken scope) {
        return ask_cloud(owner, std::move(reference), std::move(chat_id), std::move(scope));
      };
    }
    // The probe shares the flag, so a test locks or unlocks a store without rebuilding it.
    store = std::make_shared<TextAttachmentStore>(
        folder(), pool, [locked = locked] { return locked->load(); }, std::move(loader));
  }

  fs::path folder() const { return dir / "files"; }
  fs::path file(std::string_view reference) const { return folder() / (std::string(reference) + ".json"); }
  // Names come in no set order. A folder that was never made counts as no files, where the
  // iterator alone would throw.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    if (!fs::exists(folder())) return names;
    for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename());
    return names;
  }

  // Uses whatever store is current, so a call after use_pool runs on the new pool.
  common::Result<bj::object> attach(std::string bytes, std::string name = "notes.txt",
                                    std::string chat = std::string(kChat), async::CancellationToken scope = {}) {
    return run(attach_text_files(store, std::move(bytes), std::move(name), std::move(chat), std::move(scope)));
  }
  common::Result<bj::object> load(std::string reference, std::string chat = std::string(kChat),
                                  async::CancellationToken scope = {}) {
    return run(load_text_attachment(store, std::move(reference), std::move(chat), std::move(scope)));
  }
  // Goes round the store and its checks, which is how a test gets a damaged or foreign record
  // under a valid name.
  void plant(std::string_view reference, std::string_view text) {
    fs::create_directories(folder());
    write_plain(file(reference), text);
  }

  TempDir dir;
  std::shared_ptr<std::atomic<bool>> locked = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CloudOwner> cloud = std::make_shared<CloudOwner>();
  std::shared_ptr<TextAttachmentStore> store;
};

TEST_F(TextAttachmentsTest, ATextIsStoredAsItsOwnCompactPrivateRecordAndLoadedBackByItsChat) {
  // Taken ahead of the call, as the lower bound for the record's time.
  const std::int64_t before = common::text::now_unix_ms();
  auto record = attach("line one\nline two\n", "notes.txt");
  ASSERT_TRUE(record.has_value()) << record.error().text();

  const std::string id(record->at("id").as_string());
  ASSERT_TRUE(is_hyphenated_uuid(id));
  // Index 14 opens the third group (8 digits, a hyphen, 4 digits, a hyphen) and holds the UUID's
  // version, 4 for a random one.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id, common::text::ascii_lowered(id));
  const std::string at(record->at("at").as_string());
  const auto when = common::text::parse_rfc3339_ms(at);
  ASSERT_TRUE(when.has_value()) << at;
  EXPECT_GE(*when, before);
  // Formatting the parsed time must give the same string again, which pins the precision and
  // spelling of "at", not just its value.
  EXPECT_EQ(at, common::text::format_rfc3339_ms(*when));

  // Compared as text further down, so the order of the keys counts too: Boost.JSON writes members
  // in the order they were inserted. The size is two lines of 8 characters and a newline, 9 + 9 =
  // 18.
  const bj::object expected{{"id", id},
                            {"kind", "file"},
                            {"chatId", kChat},
                            {"name", "notes.txt"},
                            {"content", "line one\nline two\n"},
                            {"bytes", 18},
                            {"sha256", common::crypto::sha256_hex(std::string_view("line one\nline two\n"))},
                            {"at", at},
                            {"source", "user attachment"},
                            {"readOnly", true}};
  EXPECT_EQ(common::json::to_string(*record), common::json::to_string(expected));
  EXPECT_EQ(files(), std::vector<std::string>{id + ".json"});
  EXPECT_EQ(read_plain(file(id)), common::json::to_string(expected));
  EXPECT_EQ(mode_of(file(id)), 0600);
  EXPECT_EQ(mode_of(folder()), 0700);

  auto loaded = load(id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(common::json::to_string(*loaded), common::json::to_string(expected));
  // A record without a "cloud" member must not reach the cloud owner.
  EXPECT_TRUE(cloud->asked.empty());
}

TEST_F(TextAttachmentsTest, OnlyNonemptyUtf8WithoutZeroBytesUpTo2MegabytesIsAttached) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string label;
    std::string bytes;
    std::optional<std::string> content;  // none: refused with `text`
    std::string_view text;
  };
  // The limit itself passes and one byte more does not. A mark is dropped only at the start, so a
  // lone mark is accepted with empty content. The UTF-16 sample is invalid UTF-8 as well, but the
  // zero-byte check comes first and decides its text. Samples with a zero byte give their length,
  // since a bare literal would end at that byte.
  const std::vector<Case> cases = {
      {"2,000,000 bytes", std::string(2'000'000, 'a'), std::string(2'000'000, 'a'), ""},
      {"a byte-order mark and text", bom + "text", "text", ""},
      {"only a byte-order mark", bom, "", ""},
      {"a mark in the middle", "a" + bom, "a" + bom, ""},
      {"2,000,001 bytes", std::string(2'000'001, 'a'), std::nullopt, kTextAttachmentRefusedText},
      {"no bytes", "", std::nullopt, kTextAttachmentRefusedText},
      {"a zero byte", std::string("a\0b", 3), std::nullopt, kTextAttachmentRefusedText},
      {"UTF-16 of plain ASCII", std::string("\xFF\xFEh\0i\0", 6), std::nullopt, kTextAttachmentRefusedText},
      {"two bytes of the mark", "\xEF\xBB", std::nullopt, kNotUtf8TextText},
      {"Latin-1", "caf\xE9 au lait", std::nullopt, kNotUtf8TextText},
      {"a lone continuation byte", "a\x80", std::nullopt, kNotUtf8TextText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts without a folder, so that a refusal can show it did not even create one.
    fs::remove_all(folder());
    auto record = attach(c.bytes);
    if (!c.content) {
      expect_error(record, CoreErrorKind::Invalid, c.text);
      EXPECT_FALSE(fs::exists(folder()));
      continue;
    }
    ASSERT_TRUE(record.has_value()) << record.error().text();
    EXPECT_EQ(record->at("content").as_string(), *c.content);
    // Size and digest belong to the bytes as received, not to the content: the mark followed by
    // "text" records 7 bytes for 4 characters.
    EXPECT_EQ(record->at("bytes"), c.bytes.size());
    EXPECT_EQ(record->at("sha256").as_string(), common::crypto::sha256_hex(c.bytes));
    auto loaded = load(std::string(record->at("id").as_string()));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    EXPECT_EQ(loaded->at("content").as_string(), *c.content);
  }
}

TEST_F(TextAttachmentsTest, ChatsAndNamesAreBounded) {
  const std::string emoji = "\xF0\x9F\x93\x84";  // two UTF-16 units
  struct Case {
    std::string name;
    std::string stored;
  };
  // The limit of 200 counts UTF-16 units and never splits a pair. After 199 letters the two-unit
  // emoji would reach 201, so it goes whole and 199 remain; after 198 it fits exactly and the last
  // "n" is cut. Each stray Latin-1 byte turns into U+FFFD, three bytes in UTF-8.
  const std::vector<Case> cases = {
      {"", "Attached file"},
      {std::string(250, 'n'), std::string(200, 'n')},
      {std::string(199, 'n') + emoji, std::string(199, 'n')},
      {std::string(198, 'n') + emoji + "n", std::string(198, 'n') + emoji},
      {"r\xE9sum\xE9.txt", "r\xEF\xBF\xBDsum\xEF\xBF\xBD.txt"},  // a Latin-1 file name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    auto record = attach("text", c.name);
    ASSERT_TRUE(record.has_value()) << record.error().text();
    EXPECT_EQ(record->at("name").as_string(), c.stored);
  }

  // Just outside both ends of the allowed 1 to 200 bytes; the refusal comes before any file work,
  // so no folder appears.
  for (const std::string& chat : {std::string(), std::string(201, 'c')}) {
    SCOPED_TRACE(chat.size());
    fs::remove_all(folder());
    expect_error(attach("text", "a.txt", chat), CoreErrorKind::Invalid, kAttachmentNeedsChatText);
    EXPECT_FALSE(fs::exists(folder()));
  }
  auto longest = attach("text", "a.txt", std::string(200, 'c'));
  ASSERT_TRUE(longest.has_value()) << longest.error().text();
  EXPECT_TRUE(load(std::string(longest->at("id").as_string()), std::string(200, 'c')).has_value());
}

TEST_F(TextAttachmentsTest, ARecordIsOnlyTheChatsWithItsOwnReference) {
  auto record = attach("mine");
  ASSERT_TRUE(record.has_value());
  const std::string id(record->at("id").as_string());
  // The file exists and its reference is right; the chat alone makes the difference.
  expect_error(load(id, "chat-b"), CoreErrorKind::Invalid, kForeignAttachmentText);

  std::string upper = id;
  // The cast matters: toupper is undefined for a negative char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string reference;
    std::string_view text;
  };
  // One character short, one too many, a non-hex digit, zeros in place of the hyphens, and a
  // relative path padded to the right length (9 + 27 = 36). All five fail on shape. The last two
  // are well formed and get as far as the missing file.
  const std::vector<Case> references = {
      {id.substr(0, 35), kInvalidAttachmentReferenceText},
      {id + "a", kInvalidAttachmentReferenceText},
      {id.substr(0, 35) + "x", kInvalidAttachmentReferenceText},
      {"0f8fad5b0d9cb0469f0a165070867728950e", kInvalidAttachmentReferenceText},
      {"../files/" + id.substr(0, 27), kInvalidAttachmentReferenceText},
      // Names are exact here: the upper-case twin names no file.
      {upper, kAttachmentNotFoundText},
      {"6ba7b810-9dad-41d1-80b4-00c04fd430c8", kAttachmentNotFoundText},
  };
  for (const Case& c : references) {
    SCOPED_TRACE(c.reference);
    expect_error(load(c.reference), CoreErrorKind::Invalid, c.text);
  }

  // Sits under kId's file name but names another reference inside.
  bj::object other_id = record_of("6ba7b810-9dad-41d1-80b4-00c04fd430c8", kChat);
  bj::object no_chat = record_of(kId, kChat);
  no_chat.erase("chatId");
  bj::object no_id = record_of(kId, kChat);
  no_id.erase("id");
  // The chat is compared before the id, so a record without "chatId" counts as foreign, while a
  // wrong or absent id in the right chat counts as invalid.
  const std::vector<std::pair<std::string, std::string_view>> damaged = {
      {common::json::to_string(other_id), kInvalidSavedAttachmentText},
      {common::json::to_string(no_id), kInvalidSavedAttachmentText},
      {common::json::to_string(no_chat), kForeignAttachmentText},
      {common::json::to_string(record_of(kId, "chat-b")), kForeignAttachmentText},
      {"[1,2,3]", kInvalidSavedAttachmentText},
  };
  for (const auto& [text, refusal] : damaged) {
    SCOPED_TRACE(text);
    plant(kId, text);
    expect_error(load(std::string(kId)), CoreErrorKind::Invalid, refusal);
  }
  // JSON cut short is a storage failure, unlike JSON that parses but is no object. The message is
  // the parser's own, so only the kind is compared.
  plant(kId, "{\"id\":");
  const auto unreadable = load(std::string(kId));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind(), CoreErrorKind::Storage);
}

TEST_F(TextAttachmentsTest, RecordFilesThatAreNoPlainFileWithinTheLimitAreRefusedAndLeftAsTheyAre) {
  const std::string good = common::json::to_string(record_of(kId, kChat));
  fs::create_directories(folder());
  // The folder has to be empty again after this call, because fs::remove throws on a directory
  // that still has entries.
  testing::expect_record_files_refused(file(kId), dir / "target.json", good, kAttachmentRecordLimit,
                                       [&] { return load(std::string(kId)); });

  // A files folder that is a link is not used for reading or writing.
  fs::remove(folder());
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", folder());
  // A valid record waits behind the link, so a load that followed it would succeed and fail the
  // test.
  write_plain(dir / "elsewhere" / (std::string(kId) + ".json"), good);
  expect_error(load(std::string(kId)), CoreErrorKind::Storage, kNotRealDirectoryText);
  expect_error(attach("text"), CoreErrorKind::Storage, kNotRealDirectoryText);
  // Only the planted record is there: the refused attach left nothing behind the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "elsewhere"), fs::directory_iterator()), 1);
}

TEST_F(TextAttachmentsTest, ARecordWithACloudObjectIsAnsweredByItsOwner) {
  // The key is present but its value is no object, so the record is answered as stored; the text
  // value below is treated alike.
  bj::object null_cloud = record_of(kId, kChat);
  null_cloud["cloud"] = nullptr;
  plant(kId, common::json::to_string(null_cloud));
  auto as_stored = load(std::string(kId));
  ASSERT_TRUE(as_stored.has_value()) << as_stored.error().text();
  EXPECT_EQ(*as_stored, null_cloud);

  bj::object text_cloud = record_of(kId, kChat);
  text_cloud["cloud"] = "drive";
  plant(kId, common::json::to_string(text_cloud));
  auto kept = load(std::string(kId));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, text_cloud);
  EXPECT_TRUE(cloud->asked.empty());

  bj::object staged = record_of(kId, kChat);
  staged["cloud"] = bj::object{{"provider", "drive"}};
  plant(kId, common::json::to_string(staged));
  auto answered = load(std::string(kId));
  ASSERT_TRUE(answered.has_value()) << answered.error().text();
  EXPECT_EQ(*answered, (bj::object{{"id", "cloud"}}));
  // Comparing the whole list also shows that the two earlier loads asked nothing, that this one
  // asked once, and that its scope was live.
  EXPECT_EQ(cloud->asked, std::vector<std::string>{std::string(kId) + " " + std::string(kChat)});

  // The owner's error passes through with its own kind and text.
  cloud->answer = std::unexpected(CoreError::service("Cloud file is unavailable."));
  expect_error(load(std::string(kId)), CoreErrorKind::Service, "Cloud file is unavailable.");

  // The owner's answer is held back when the app was locked meanwhile.
  cloud->answer = bj::object{{"id", "cloud"}};
  cloud->during = [this] { locked->store(true); };
  expect_error(load(std::string(kId)), CoreErrorKind::Service, kAppLockedText);

  // The staged record is still on disk, but this store has nobody to ask about it.
  use_pool(runtime.blocking_pool(), false);
  // The hook above left the app locked, which would otherwise decide the answer.
  locked->store(false);
  expect_error(load(std::string(kId)), CoreErrorKind::Invalid, kCloudAttachmentUnresolvedText);
}

TEST_F(TextAttachmentsTest, ALockedAppLoadsNothing) {
  auto record = attach("secret");
  ASSERT_TRUE(record.has_value());
  const std::string id(record->at("id").as_string());
  locked->store(true);
  expect_error(load(id), CoreErrorKind::Service, kAppLockedText);
  async::CancellationToken stopped;
  stopped.cancel("Stopped by you.");
  // Three reasons to refuse at once (locked, cancelled, malformed), and the lock is the one
  // reported.
  expect_error(load("not a reference", std::string(kChat), stopped), CoreErrorKind::Service, kAppLockedText);
  locked->store(false);
  // With the lock open the same stopped scope is noticed, and its reason becomes the error's text.
  expect_error(load(id, std::string(kChat), stopped), CoreErrorKind::Cancelled, "Stopped by you.");
  EXPECT_TRUE(load(id).has_value());
}

TEST_F(TextAttachmentsTest, ALostWorkerAndACancelledScopeFailTheirCalls) {
  async::CancellationToken stopped;
  stopped.cancel();
  // A cancel without a reason reads "Cancelled."; the call ends before its job, so no folder is
  // made.
  expect_error(attach("text", "a.txt", std::string(kChat), stopped), CoreErrorKind::Cancelled, "Cancelled.");
  EXPECT_FALSE(fs::exists(folder()));

  // Declared in the test so that it outlives both calls made through it.
  async::BlockingPool lost(1);
  lost.stop();
  use_pool(lost);
  expect_error(attach("text"), CoreErrorKind::Service, kAttachmentWorkerStoppedText);
  // No such file exists, yet the answer is the lost worker and not "not found": the job never got
  // to look.
  expect_error(load(std::string(kId)), CoreErrorKind::Service, kAttachmentWorkerStoppedText);
  EXPECT_FALSE(fs::exists(folder()));
}

// The store's one blocking job held behind a gate on a pool of one thread,
// so that a test can cancel while the job waits or once it has run.
class TextAttachmentJobTest : public TextAttachmentsTest {
 protected:
  // The base constructor has already built a store on the runtime's pool; this one replaces it.
  // The member pool is ready by then, since members are constructed before the body runs.
  TextAttachmentJobTest() { use_pool(pool); }

  enum class Cancel { WhileQueued, AfterJob };

  // The gate is posted before the call starts and takes the pool's only thread, so the call's job
  // must queue behind it. Moving the promise into drive keeps its link to the gate, and should
  // drive end early, destroying the promise releases the waiting thread too.
  common::Result<bj::object> around_job(async::Task<common::Result<bj::object>> call, Cancel when,
                                        async::CancellationToken scope, std::function<bool()> job_done) {
    std::promise<void> opened;
    pool.post([gate = opened.get_future().share()] { gate.wait(); });
    return run(drive(std::move(call), when, std::move(scope), std::move(job_done), std::move(opened)));
  }

  async::Task<common::Result<bj::object>> drive(async::Task<common::Result<bj::object>> call, Cancel when,
                                                async::CancellationToken scope, std::function<bool()> job_done,
                                                std::promise<void> opened) {
    auto future = co_await start_here(std::move(call));
    // Let the call run up to its job, which waits behind the gate.
    const auto executor = co_await boost::asio::this_coro::executor;
    // Each post gives the other work on this executor a turn; 50 rounds leave ample room for the
    // few steps before the job.
    for (int i = 0; i < 50; ++i) co_await boost::asio::post(executor, boost::asio::use_awaitable);
    // A call that is ready here never reached its job, and the cancellation below would prove
    // nothing.
    EXPECT_FALSE(async::testing::is_ready(future));
    // Comes before the gate opens, so the job sees the stop the first time it looks.
    if (when == Cancel::WhileQueued) scope.cancel("Stopped by you.");
    opened.set_value();
    if (when == Cancel::AfterJob) {
      // The strand stays taken until the job has answered, so the call
      // looks at its scope only after this.
      const auto deadline = std::chrono::steady_clock::now() + async::testing::kWaitBound;
      // Both conditions are needed. The file can show up while the job is still returning, and the
      // lone thread may be idle before the job was taken up. The deadline turns a hang into a
      // failed expectation.
      while (!(job_done() && pool.idle_count() == 1) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(job_done());
      scope.cancel("Stopped by you.");
    }
    co_return co_await finish(future);
  }

  // One thread is what makes the gate work: with a second one the job would run past it.
  async::BlockingPool pool{1};
};

TEST_F(TextAttachmentJobTest, AStopWhileTheJobWaitsWritesNothingAndOneAfterItKeepsTheFile) {
  const auto written = [this] { return !files().empty(); };
  async::CancellationToken early;
  // The same token goes to the call and to around_job; cancelling one copy is seen through the
  // other.
  auto before = around_job(attach_text_files(store, "text", "a.txt", std::string(kChat), early), Cancel::WhileQueued,
                           early, written);
  expect_error(before, CoreErrorKind::Cancelled, "Stopped by you.");
  // The job did run, but it looks at its scope before writing.
  EXPECT_TRUE(files().empty());

  async::CancellationToken late;
  auto after =
      around_job(attach_text_files(store, "text", "a.txt", std::string(kChat), late), Cancel::AfterJob, late, written);
  expect_error(after, CoreErrorKind::Cancelled, "Stopped by you.");
  ASSERT_EQ(files().size(), 1u);
  // The caller got only an error, so the reference is taken from the file name: 36 characters
  // ahead of ".json".
  const std::string reference = files().front().substr(0, 36);
  EXPECT_TRUE(load(reference).has_value());

  // A read job looks at its scope first of all. The job_done given here is not consulted in the
  // WhileQueued case.
  async::CancellationToken reading;
  auto read = around_job(load_text_attachment(store, reference, std::string(kChat), reading), Cancel::WhileQueued,
                         reading, [] { return true; });
  expect_error(read, CoreErrorKind::Cancelled, "Stopped by you.");
}

}  // namespace brackmoor::media::text_attachment_tests
