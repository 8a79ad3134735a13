/*
 * Runs the native helpers as real child processes and checks what callers get back. A test scripts
 * the fake helper per mode flag (reply, exit code, sleep, grandchild), calls it through a handle,
 * then compares the result with the run records, the observed buffer wipes and the handle's queue.
 * Records and wipes add up within a test, so loops take a count before the call and look at the
 * difference. Tests of overlapping calls run inside a coroutine and wait for a visible state, such
 * as two records or one waiter, before they cancel or close.
 */
#include "engine/native_helpers/native_helpers.h"

#include "common/async/cancellation_token.h"
#include "common/async/run_until_cancelled.h"
#include "common/json/json.h"
#include "engine/tests/support/native_helper_fixture.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace brackmoor::engine::native_helpers_unit::testing {

using namespace engine::testing;

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using common::CoreErrorKind;
using native_helpers_unit::HelperMode;
using native_helpers_unit::kHelperModeRows;
using common::async::testing::eventually;
using common::async::testing::finish;
using common::async::testing::start_here;

/// A request whose compact text is exactly `size` bytes: {"data":"AAA…"}.
bj::value request_of_size(std::size_t size) {
  // The empty frame {"data":""} takes 11 bytes, so a size of 20 gives nine letters. A size below
  // 11 would wrap the unsigned subtraction and ask for a huge string.
  bj::object request;
  request["data"] = std::string(size - std::string_view(R"({"data":""})").size(), 'A');
  return request;
}

// The enumerator's value is the row index, so the rows must stand in the same order as the
// enumerators; nothing checks the bound.
const char* flag_of(HelperMode mode) { return kHelperModeRows[static_cast<std::size_t>(mode)].flag; }

// Nests one mode's script under that mode's flag, giving {"--file-icon": {…}} for FileIcon, so a
// single script can hold a different behaviour for each flag.
bj::object mode_script(HelperMode mode, bj::object script) {
  bj::object modes;
  modes[flag_of(mode)] = std::move(script);
  return modes;
}

/// A time limit that a helper reaches long after it has started and
/// recorded its run, even on a busy machine.
constexpr std::chrono::milliseconds kShortLimit{6000};

class NativeHelpersTest : public NativeHelperTest {};

TEST_F(NativeHelpersTest, CreationNeedsAnAbsoluteRegularExecutableAndAnAbsoluteProfile) {
  fs::create_directory(folder / "folder");
  fs::create_symlink(fake, folder / "link");
  // The target is never created, so this link exists while what it points to does not.
  fs::create_symlink(folder / "missing", folder / "dangling");
  struct Case {
    fs::path executable;
    fs::path profile;
    bool accepted;
  };
  // A link to the executable is accepted and a link to nothing is refused, so the check has to
  // follow links. Each refused row breaks one condition and keeps the other argument valid, which
  // ties the refusal to that condition.
  const std::vector<Case> cases{
      {fake, folder.path(), true},
      {folder / "link", folder.path(), true},
      {folder / "missing", folder.path(), false},
      {folder / "folder", folder.path(), false},
      {folder / "dangling", folder.path(), false},
      {"relative/brackmoor_live_native", folder.path(), false},
      {fake, "relative-profile", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable.string() + " " + c.profile.string());
    auto made = native_helpers_unit::new_native_helpers(c.executable, c.profile);
    // Asserted rather than expected: a mismatch ends the test here, before error() is read from a
    // result that holds a value.
    ASSERT_EQ(made.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(made.error().kind(), CoreErrorKind::Invalid);
      EXPECT_EQ(made.error().display(), native_helpers_unit::kInvalidHelperLocationText);
    }
  }
}

TEST_F(NativeHelpersTest, SendsTheCompactRequestInInsertionOrderWithTheFlagAsSoleArgument) {
  script(mode_script(HelperMode::FileIcon, bj::object{{"reply", "{\"answer\":[1,2.5,\"x\"]}\n"}}));
  bj::object request;
  // The keys are neither in alphabetical order here nor in the nested object (b before a), so a
  // writer that sorted them would fail the text comparison below.
  request["zeta"] = 1;
  request["alpha"] = bj::array{1.5, "two", nullptr};
  request["mid"] = bj::object{{"b", true}, {"a", "é\n"}};
  auto reply = run_helper(helpers(), HelperMode::FileIcon, request);
  ASSERT_TRUE(reply) << reply.error().display();
  // The reply is compared as a parsed value, so its closing line feed does not matter, whereas the
  // request is compared as exact text.
  EXPECT_EQ(*reply, *common::json::parse(R"({"answer":[1,2.5,"x"]})"));
  auto runs = records();
  ASSERT_EQ(runs.size(), 1u);
  // Compact form means no spaces between tokens. The line feed inside the string must arrive
  // escaped, while é travels as it is.
  EXPECT_EQ(runs[0].at("request").as_string(), "{\"zeta\":1,\"alpha\":[1.5,\"two\",null],\"mid\":{\"b\":true,\"a\":\"é\\n\"}}");
  EXPECT_EQ(runs[0].at("args"), bj::array{"--file-icon"});
  EXPECT_EQ(runs[0].at("stderr").as_string(), "/dev/null");
  EXPECT_EQ(runs[0].at("cwd").as_string(), fs::current_path().string());
  EXPECT_TRUE(all_runs_gone(runs));
}

// Each mode's request limit is itself allowed; one byte more starts no child.
TEST_F(NativeHelpersTest, RequestLimitOfEachModeAndOneByteOver) {
  bj::object modes;
  // All modes are scripted up front because the loop below goes through them with one script and
  // one handle.
  for (const auto& row : kHelperModeRows) modes[row.flag] = bj::object{{"reply", "{}"}};
  script(std::move(modes), false);
  auto handle = helpers();
  for (const auto& row : kHelperModeRows) {
    SCOPED_TRACE(row.flag);
    // Earlier modes have already left records, so the checks count from here: one more after the
    // call at the limit, and still just one more after the oversized call.
    const auto before = records().size();
    auto at_limit = run_helper(handle, row.mode, request_of_size(row.request_limit));
    ASSERT_TRUE(at_limit) << at_limit.error().display();
    ASSERT_EQ(records().size(), before + 1);
    auto over = run_helper(handle, row.mode, request_of_size(row.request_limit + 1));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), CoreErrorKind::Invalid);
    EXPECT_EQ(over.error().display(), native_helpers_unit::kHelperRequestTooLargeText);
    EXPECT_EQ(records().size(), before + 1) << "no helper may start for an oversized request";
  }
}

// Each mode's reply limit is itself allowed; one byte more fails and the helper is ended.
TEST_F(NativeHelpersTest, ReplyLimitOfEachModeAndOneByteOver) {
  auto handle = helpers();
  for (const auto& row : kHelperModeRows) {
    // The same script runs at both sizes, so the single extra byte is the one difference between
    // success and failure.
    for (const std::size_t size : {row.reply_limit, row.reply_limit + 1}) {
      SCOPED_TRACE(std::string(row.flag) + " " + std::to_string(size));
      // The short reply is stretched to the wanted size. At the limit it must still parse to
      // {"ok":true}, so the padding may not change the value.
      script(mode_script(row.mode, bj::object{{"reply", "{\"ok\":true}"}, {"pad_to", size}}));
      auto reply = run_helper(handle, row.mode, bj::object{});
      if (size == row.reply_limit) {
        ASSERT_TRUE(reply) << reply.error().display();
        EXPECT_EQ(*reply, *common::json::parse(R"({"ok":true})"));
      } else {
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind(), CoreErrorKind::Service);
        EXPECT_EQ(reply.error().display(), native_helpers_unit::kHelperReplyTooLargeText);
      }
    }
  }
  // Covers the runs of all modes together, those that answered as well as those cut off for an
  // oversized reply.
  EXPECT_TRUE(all_runs_gone(records()));
}

TEST_F(NativeHelpersTest, OddRepliesAndEndings) {
  struct Case {
    const char* name;
    bj::object script;
    std::size_t request_size;
    const char* failure;  // nullptr: the reply {} is expected
  };
  // The first two rows show that the way a helper ends outranks a valid reply. The middle rows
  // need exactly one JSON value, with nothing but white space around it. The last row sends
  // 4,000,000 bytes, far more than a default pipe buffer holds, so the request cannot be fully
  // written before the helper closes its input; the valid reply then does not count.
  const std::vector<Case> cases{
      {"exit 1 after valid JSON", {{"reply", "{\"key\":\"AAAA\"}\n"}, {"exit", 1}}, 20, native_helpers_unit::kHelperFailedText},
      {"killed by a signal after valid JSON", {{"reply", "{}\n"}, {"signal", 9}}, 20, native_helpers_unit::kHelperFailedText},
      {"trailing garbage", {{"reply", "{} x"}}, 20, native_helpers_unit::kHelperInvalidReplyText},
      {"two values", {{"reply", "{}{}"}}, 20, native_helpers_unit::kHelperInvalidReplyText},
      {"empty reply", {{"reply", ""}}, 20, native_helpers_unit::kHelperInvalidReplyText},
      {"white space only", {{"reply", " \n"}}, 20, native_helpers_unit::kHelperInvalidReplyText},
      {"object and line feed", {{"reply", "{}\n"}}, 20, nullptr},
      {"white space around", {{"reply", " \t{}\r\n\t "}}, 20, nullptr},
      {"input closed before the request was read", {{"close_stdin", true}, {"reply", "{}\n"}}, 4'000'000,
       native_helpers_unit::kHelperInputFailedText},
  };
  // One handle serves all the cases, so a failed run must leave it fit for the next one.
  auto handle = helpers();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(mode_script(HelperMode::ImageOperation, c.script), false);
    auto reply = run_helper(handle, HelperMode::ImageOperation, request_of_size(c.request_size));
    if (c.failure == nullptr) {
      ASSERT_TRUE(reply) << reply.error().display();
      EXPECT_EQ(*reply, bj::object{});
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().kind(), CoreErrorKind::Service);
      EXPECT_EQ(reply.error().display(), c.failure);
    }
  }
  EXPECT_TRUE(all_runs_gone(records()));
}

TEST_F(NativeHelpersTest, AnExecutableGoneAfterCreationCannotBeLaunched) {
  // The test deletes its own copy, which leaves the fixture's executable in place.
  fs::copy_file(fake, folder / "helper");
  fs::permissions(folder / "helper", fs::perms::owner_all);
  auto made = native_helpers_unit::new_native_helpers(folder / "helper", folder.path());
  ASSERT_TRUE(made);
  // Creation has already accepted the path, so the missing file shows up only at launch. The error
  // kind is therefore Service, not the Invalid that creation gives for a bad location.
  fs::remove(folder / "helper");
  auto reply = run_helper(*made, HelperMode::FileIcon, bj::object{});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), CoreErrorKind::Service);
  EXPECT_EQ(reply.error().display(), native_helpers_unit::kHelperLaunchFailedText);
}

// A helper that leaves a process holding its output open never ends the
// reply; at the time limit the whole group is killed and reaped.
TEST_F(NativeHelpersTest, TimeOutEndsTheHelperAndItsGrandchild) {
  struct Case {
    const char* name;
    bj::object script;
  };
  // In the first case a complete {} has been written and the helper has exited, yet the call must
  // still time out, because the reply ends when the output closes and not when the JSON is
  // complete.
  const std::vector<Case> cases{
      {"helper exits, grandchild holds the output", {{"grandchild", true}, {"reply", "{}"}}},
      {"helper and grandchild both wait", {{"grandchild", true}, {"sleep", 3600}}},
  };
  // The lowered limit makes each case last about six seconds; without it the cases would wait for
  // the limits in the mode rows.
  auto handle = helpers(with_time_limit(kHelperModeRows, kShortLimit));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(mode_script(HelperMode::LegacyKey, c.script));
    const auto before = records().size();
    auto reply = run_helper(handle, HelperMode::LegacyKey, bj::object{{"data", ""}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), CoreErrorKind::Service);
    EXPECT_EQ(reply.error().display(), native_helpers_unit::kHelperTimedOutText);
    auto runs = records();
    ASSERT_EQ(runs.size(), before + 1);
    // Proves that the run really had a second process, since otherwise the check that all are gone
    // could pass without testing the group kill.
    ASSERT_TRUE(runs.back().contains("grandchild"));
    // Gone and reaped by the time the request answered: not even a zombie.
    EXPECT_TRUE(all_runs_gone({runs.back()}));
  }
  // Two permits is the full number, so both timed-out calls have given theirs back.
  EXPECT_EQ(handle->queue().available(), 2u);
}

TEST_F(NativeHelpersTest, AtMostTwoAtOnceAndCancellationWhileQueuedOrRunning) {
  script(mode_script(HelperMode::FileIcon, bj::object{{"sleep", 3600}}));
  auto handle = helpers();
  // Two scopes let the waiting call be cancelled while the running pair carries on.
  auto running = core::new_cancel_scope();
  auto queued = core::new_cancel_scope();
  // The lambda captures by reference and is a coroutine, so its closure must outlive the body. It
  // does, because the temporary lives until the full expression ends, which is after run returns.
  run([&]() -> common::async::Task<void> {
    auto first = co_await start_here(native_helpers_unit::run_native_helper(handle, HelperMode::FileIcon, bj::object{}, running));
    auto second = co_await start_here(native_helpers_unit::run_native_helper(handle, HelperMode::FileIcon, bj::object{}, running));
    // Two records mean that both helpers have started and hold the two permits, so the third call
    // has to queue.
    CO_ASSERT_TRUE(co_await eventually([&] { return records().size() == 2; }));
    auto third = co_await start_here(native_helpers_unit::run_native_helper(handle, HelperMode::FileIcon, bj::object{}, queued));
    // Without this wait the cancellation could arrive before the third call is in the queue, and
    // the test would check the already-cancelled case instead.
    CO_ASSERT_TRUE(co_await eventually([&] { return handle->queue().waiting() == 1; }));
    core::cancel_with_reason(queued, core::kStoppedByYouReason);
    auto third_reply = co_await finish(third);
    CO_ASSERT_TRUE(!third_reply);
    EXPECT_EQ(third_reply.error().kind(), CoreErrorKind::Cancelled);
    EXPECT_EQ(third_reply.error().display(), core::kStoppedByYouReason);
    EXPECT_EQ(records().size(), 2u) << "the queued request started no helper";

    // Both running calls share this scope, so one cancellation must end both, and each must report
    // this reason rather than the one given to the queued call.
    core::cancel_with_reason(running, core::kLockedReason);
    for (auto* future : {&first, &second}) {
      auto reply = co_await finish(*future);
      CO_ASSERT_TRUE(!reply);
      EXPECT_EQ(reply.error().kind(), CoreErrorKind::Cancelled);
      EXPECT_EQ(reply.error().display(), core::kLockedReason);
    }
  }());
  EXPECT_TRUE(all_runs_gone(records()));
  // A permit lost by the cancelled waiter or by either running call would leave fewer than two
  // here.
  EXPECT_EQ(handle->queue().available(), 2u);
}

TEST_F(NativeHelpersTest, AnAlreadyCancelledScopeStartsNothing) {
  // Pairs the reason given to the scope with the text the caller sees: a given reason is passed on
  // as it is, and no reason falls back to the general cancelled text.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
      {core::kClosingReason, core::kClosingReason},
      {std::nullopt, core::kCancelledText},
  };
  for (const auto& [reason, text] : cases) {
    SCOPED_TRACE(text);
    auto scope = core::new_cancel_scope();
    scope.cancel(reason);
    auto reply = run_helper(helpers(), HelperMode::FileIcon, bj::object{}, scope);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), CoreErrorKind::Cancelled);
    EXPECT_EQ(reply.error().display(), text);
  }
  // The cancellation must be noticed before launch; a helper started and then killed would have
  // left a record.
  EXPECT_TRUE(records().empty());
}

// A caller that stops waiting takes the helper down with it and frees its permit.
TEST_F(NativeHelpersTest, AnAbandonedCallEndsItsHelper) {
  script(mode_script(HelperMode::ImageOperation, bj::object{{"grandchild", true}, {"sleep", 3600}}));
  auto handle = helpers();
  // The size is chosen to be recognised later, when the test looks for a wipe of at least 300,000
  // bytes.
  auto request = request_of_size(300'000);
  common::async::CancellationToken caller;
  run([&]() -> common::async::Task<void> {
    // The caller stops waiting once the helper runs; the request's own scope never fires.
    auto waiting = co_await start_here(common::async::run_until_cancelled(
        caller, native_helpers_unit::run_native_helper(handle, HelperMode::ImageOperation, request, core::new_cancel_scope())));
    CO_ASSERT_TRUE(co_await eventually([&] { return records().size() == 1; }));
    // Cancels the token of the surrounding wait, not the scope inside the request, so the helper
    // must end because its call was dropped.
    caller.cancel();
    auto abandoned = co_await finish(waiting);
    EXPECT_FALSE(abandoned.has_value());
    // The abandoned call hands back no reply that could confirm the cleanup, so the test polls
    // until the processes are gone.
    CO_ASSERT_TRUE(co_await eventually([&] { return all_runs_gone(records()); }));
  }());
  EXPECT_EQ(records().size(), 1u);
  EXPECT_EQ(handle->queue().available(), 2u);
  EXPECT_TRUE(wiped_at_least(300'000)) << "the request buffer is wiped when the call is abandoned";
}

TEST_F(NativeHelpersTest, AClosedQueueRefusesWaitingAndLaterRequests) {
  script(mode_script(HelperMode::FileIcon, bj::object{{"sleep", 3600}}));
  auto handle = helpers();
  auto running = core::new_cancel_scope();
  run([&]() -> common::async::Task<void> {
    auto first = co_await start_here(native_helpers_unit::run_native_helper(handle, HelperMode::FileIcon, bj::object{}, running));
    // Together with the first call this takes both permits, so that the next call is still waiting
    // when the queue closes.
    auto second = co_await start_here(native_helpers_unit::run_native_helper(handle, HelperMode::FileIcon, bj::object{}, running));
    CO_ASSERT_TRUE(co_await eventually([&] { return records().size() == 2; }));
    auto waiting =
        co_await start_here(native_helpers_unit::run_native_helper(handle, HelperMode::FileIcon, bj::object{}, core::new_cancel_scope()));
    CO_ASSERT_TRUE(co_await eventually([&] { return handle->queue().waiting() == 1; }));
    // Closing has to answer the waiter at once, with a Service error and not a cancellation,
    // although no permit has come free.
    handle->close();
    auto refused = co_await finish(waiting);
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error().kind(), CoreErrorKind::Service);
    EXPECT_EQ(refused.error().display(), native_helpers_unit::kHelperQueueClosedText);
    // The running helpers sleep for an hour, so their scope is cancelled to let both calls finish
    // before the coroutine ends.
    core::cancel_with_reason(running, core::kClosingReason);
    (void)co_await finish(first);
    (void)co_await finish(second);
  }());
  // Another mode is used on purpose: the closed queue belongs to the handle, so it refuses this
  // mode too, and the record count stays at two.
  auto later = run_helper(handle, HelperMode::LegacyKey, bj::object{});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().display(), native_helpers_unit::kHelperQueueClosedText);
  EXPECT_EQ(records().size(), 2u);
  EXPECT_TRUE(all_runs_gone(records()));
}

// The request and the reply pass through buffers that are zeroed over their
// whole capacity, on success and on every failure after the start.
TEST_F(NativeHelpersTest, RequestAndReplyBuffersAreWipedOnEveryPath) {
  // The two sizes lie far apart so that a wipe can be assigned to its buffer by size alone. A wipe
  // of 262,144 bytes counts as the reply's, one of 1,000,000 or more as the request's.
  constexpr std::size_t kRequestSize = 1'000'000;
  constexpr std::size_t kReplySize = 200'000;
  const std::string reply_text = R"({"key":"c2VjcmV0"})";
  struct Case {
    const char* name;
    bj::object script;
    std::chrono::milliseconds time_limit;
    bool succeeds;
  };
  // The successful row and the three failures use the same sizes. In the last row the grandchild
  // keeps the output open, so the time limit strikes after reply bytes have come in.
  const std::vector<Case> cases{
      {"success", {{"reply", reply_text}, {"pad_to", kReplySize}}, std::chrono::seconds(30), true},
      {"exit 1 after the reply", {{"reply", reply_text}, {"pad_to", kReplySize}, {"exit", 1}},
       std::chrono::seconds(30), false},
      {"invalid reply", {{"reply", reply_text + "x"}, {"pad_to", kReplySize}}, std::chrono::seconds(30), false},
      {"time-out after the reply", {{"reply", reply_text}, {"pad_to", kReplySize}, {"grandchild", true}},
       kShortLimit, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(mode_script(HelperMode::ImageOperation, c.script), false);
    const auto before = wipes().size();
    auto reply =
        run_helper(helpers(with_time_limit(kHelperModeRows, c.time_limit)), HelperMode::ImageOperation,
                   request_of_size(kRequestSize));
    EXPECT_EQ(reply.has_value(), c.succeeds);
    auto seen = wipes();
    // Drops the wipes of earlier cases, which would otherwise satisfy the checks for this one.
    seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
    // The range is half open, and buffers are judged by capacity, which may exceed the content;
    // hence a lower bound instead of an exact size.
    const auto wiped = [&](std::size_t low, std::size_t high) {
      return std::any_of(seen.begin(), seen.end(),
                         [&](const ObservedWipe& w) { return w.zeroed && w.size >= low && w.size < high; });
    };
    EXPECT_TRUE(wiped(kRequestSize, SIZE_MAX)) << "request buffer";
    EXPECT_TRUE(wiped(kReplySize, kRequestSize)) << "reply buffer";
  }
}

}  // namespace
}  // namespace brackmoor::engine::native_helpers_unit::testing
