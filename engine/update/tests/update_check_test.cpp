// The update check against a local TLS origin that trusts the test CA: the
// request it sends, what it records for each answer, its size limit, and
// cancellation or abandonment putting the earlier state back.
#include "common/async/timeouts.h"
#include "common/http/tests/support/scripted_server.h"
#include "common/http/tests/support/test_pki.h"
#include "engine/update/tests/support/update_fixture.h"
#include "engine/update/update_operations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace brackmoor::engine::update_unit {
namespace {

using common::async::Task;
using common::http::testing::read_request;
using common::http::testing::ScriptedServer;
using common::http::testing::send_bytes;
using common::http::testing::wait_gate;
using CheckResult = std::expected<CoordinatorState, updates::UpdateError>;

// The 64 f's are the family of the test runtime, which forms the third part of the name after
// system and architecture.
const std::string kManifestPath = "/updates/native/linux-x64-" + std::string(64, 'f') + ".json";

// The length is taken from the body, so the client knows where the answer ends and can keep the
// connection for a second request.
std::string answer(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// Starts with an error on purpose: a successful check must clear it, and a cancelled one must
// bring it back.
CoordinatorState idle_state() {
  CoordinatorState state;
  state.phase = UpdatePhase::Idle;
  state.installed_version = "1.0.0";
  state.error = "an earlier failure";
  return state;
}

class CheckTest : public testing::TrustedOriginTest {
 protected:
  std::string origin(const ScriptedServer& server) const { return server.url("/"); }

  // The coordinator is a parameter of the coroutine and not a capture, since parameters are kept
  // in the coroutine's frame while captures live in the lambda object.
  CheckResult check(const std::shared_ptr<UpdateCoordinator>& coordinator) {
    return run([](std::shared_ptr<UpdateCoordinator> c) -> Task<CheckResult> {
      auto checking = check_for_update(std::move(c));
      co_return co_await std::move(checking);
    }(coordinator));
  }
};

TEST_F(CheckTest, ANewerReleaseIsOfferedWithItsNotesAndSize) {
  const std::string manifest = testing::signed_manifest_text(testing::test_release());
  ScriptedServer server({{read_request(), send_bytes(answer("200 OK", manifest))}},
                        common::http::testing::test_pki().loopback);
  auto coordinator = make_coordinator(origin(server), idle_state());
  const CheckResult result = check(coordinator);
  ASSERT_TRUE(result) << updates::update_error_message(result.error());
  // Expected states are built from the starting one, so a field that the check should leave alone,
  // such as installed_version, is compared as well.
  CoordinatorState expected = idle_state();
  expected.phase = UpdatePhase::Available;
  expected.available_version = "1.1.0";
  expected.notes = "a note";
  expected.total_bytes = 22;
  expected.error.reset();
  EXPECT_EQ(*result, expected);
  EXPECT_EQ(snapshot_update_state(*coordinator), expected);
  // The signed manifest is kept beside the state, which carries only its version, notes and size.
  ASSERT_TRUE(coordinator->checked_manifest());
  EXPECT_EQ(coordinator->checked_manifest()->payload, testing::test_release());
  EXPECT_FALSE(update_operation_running(*coordinator));

  const std::vector<CoordinatorState> told = record.states();
  // Exactly two reports: Checking, with the earlier error already cleared, and then the result.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].phase, UpdatePhase::Checking);
  EXPECT_FALSE(told[0].error);
  EXPECT_EQ(told[1], expected);

  // One GET of this platform's three-part name, asking caches for a fresh
  // copy and telling nothing of where it came from.
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string request = server.requests()[0];
  EXPECT_TRUE(request.starts_with("GET " + kManifestPath + " HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("\r\ncache-control: no-cache\r\n"), std::string::npos) << request;
  // The first letter is left off so that both "Referer" and "referer" would be found.
  EXPECT_EQ(request.find("eferer"), std::string::npos) << request;
}

TEST_F(CheckTest, AnOlderBaselineAsksForTheTwoPartName) {
  struct Case {
    const char* baseline;
    std::string name;
  };
  // The long name starts with baseline 0.7.2. A pre-release sorts before its release, so
  // 0.7.2-beta is still older than 0.7.2 and gets the short name.
  const Case cases[] = {
      {"0.7.1", "linux-x64.json"},
      {"0.7.2", "linux-x64-" + std::string(64, 'f') + ".json"},
      {"1.0.0", "linux-x64-" + std::string(64, 'f') + ".json"},
      {"0.7.2-beta", "linux-x64.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baseline);
    // A copy, because the fixture's runtime is const and shared.
    updates::RuntimeDescriptor descriptor = update_runtime->descriptor;
    descriptor.baseline_version = c.baseline;
    EXPECT_EQ(manifest_file_name(descriptor), c.name);
  }
}

TEST_F(CheckTest, EachRefusedAnswerEndsInTheErrorPhaseWithItsText) {
  // This manifest is signed after the change, so its signature holds and the refusal is due to the
  // file name alone.
  updates::Manifest dot_zip = testing::test_release();
  dot_zip.archive->file = ".zip";
  struct Case {
    const char* name;
    common::http::testing::ServerScript script;
    std::string error;  // the shown text, or its beginning
  };
  const std::string big(kMaxSignedManifestBytes + 1, ' ');
  // The size limit is tested in two ways. The first answer declares 2097153 bytes, one more than 2
  // MiB, but sends a single one, so the refusal has to come from the header. The second declares
  // no length and ends by closing the connection, so the bytes must be counted as they arrive.
  const std::vector<Case> cases = {
      {"redirect",
       {read_request(), send_bytes("HTTP/1.1 302 Found\r\nlocation: https://127.0.0.1/elsewhere.json\r\n"
                                   "content-length: 0\r\n\r\n")},
       "network error: server returned HTTP 302"},
      {"not found",
       {read_request(), send_bytes(answer("404 Not Found", "missing"))},
       "network error: server returned HTTP 404"},
      {"declared too large",
       {read_request(), send_bytes("HTTP/1.1 200 OK\r\ncontent-length: 2097153\r\n\r\n{")},
       "invalid update metadata: signed manifest exceeds size limit"},
      {"found too large while reading",
       {read_request(), send_bytes("HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n" + big)},
       "invalid update metadata: signed manifest exceeds size limit"},
      {"not JSON",
       {read_request(), send_bytes(answer("200 OK", "{\"payload\":"))},
       "invalid update metadata: invalid signed manifest: "},
      {"an archive that could never be fetched",
       {read_request(), send_bytes(answer("200 OK", testing::signed_manifest_text(dot_zip)))},
       "invalid update metadata: unsafe update file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.script}, common::http::testing::test_pki().loopback);
    auto coordinator = make_coordinator(origin(server), idle_state());
    const CheckResult result = check(coordinator);
    ASSERT_FALSE(result);
    const std::string text = updates::update_error_message(result.error());
    // Compared by its beginning because the JSON case goes on with the parser's own detail, which
    // the test does not fix.
    EXPECT_TRUE(text.starts_with(c.error)) << text;
    // The shown text must not reveal the address of the origin, not even for the redirect, whose
    // location header contains it.
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
    // Only the phase and the error change on a failure; the installed version stays.
    CoordinatorState expected = idle_state();
    expected.phase = UpdatePhase::Error;
    expected.error = text;
    EXPECT_EQ(snapshot_update_state(*coordinator), expected);
    EXPECT_FALSE(coordinator->checked_manifest());
    EXPECT_FALSE(update_operation_running(*coordinator));
    // The redirect was not followed.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(CheckTest, ATransportFailureIsANetworkErrorWithoutTheUrl) {
  // Nothing listens on a closed port, so the connection fails before any HTTP answer exists.
  const std::string nobody = "https://127.0.0.1:" + std::to_string(common::http::testing::closed_port()) + "/";
  auto coordinator = make_coordinator(nobody, idle_state());
  const CheckResult result = check(coordinator);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), updates::UpdateErrorKind::Network);
  const std::string text = updates::update_error_message(result.error());
  EXPECT_TRUE(text.starts_with("network error: request failed")) << text;
  // Neither the origin nor the manifest's path may appear, so a transport error's own text cannot
  // be passed on with its URL in it.
  EXPECT_EQ(text.find(nobody), std::string::npos) << text;
  EXPECT_EQ(text.find("/updates/native/"), std::string::npos) << text;
  EXPECT_EQ(snapshot_update_state(*coordinator).error, text);
}

TEST_F(CheckTest, AManifestOfExactlyTheLimitIsRead) {
  std::string manifest = testing::signed_manifest_text(testing::test_release());
  // Fills up with trailing spaces, which JSON ignores, so the text reaches the limit without a
  // change to the signed content. Together with the case of one byte more, this fixes the limit as
  // inclusive.
  manifest.resize(kMaxSignedManifestBytes, ' ');
  ScriptedServer server({{read_request(), send_bytes(answer("200 OK", manifest))}},
                        common::http::testing::test_pki().loopback);
  auto coordinator = make_coordinator(origin(server), idle_state());
  const CheckResult result = check(coordinator);
  ASSERT_TRUE(result) << updates::update_error_message(result.error());
  EXPECT_EQ(result->phase, UpdatePhase::Available);
}

TEST_F(CheckTest, TheInstalledVersionOrANewerOneIsCurrent) {
  updates::Manifest same = testing::test_release();
  same.version = "1.0.0";
  ScriptedServer server({{read_request(), send_bytes(answer("200 OK", testing::signed_manifest_text(same)))}},
                        common::http::testing::test_pki().loopback);
  // Fills the fields of an earlier offer, so the test can see that a Current result clears them
  // instead of just not setting them.
  CoordinatorState before = idle_state();
  before.available_version = "0.9.0";
  before.notes = "old";
  before.total_bytes = 7;
  before.progress = 3;
  auto coordinator = make_coordinator(origin(server), before);
  // A manifest left from an earlier check must be dropped too; otherwise the coordinator would
  // hold a release that its state no longer offers.
  coordinator->store_checked_manifest(testing::sign_manifests({testing::test_release()}).at(0));
  const CheckResult result = check(coordinator);
  ASSERT_TRUE(result) << updates::update_error_message(result.error());
  CoordinatorState expected = before;
  expected.phase = UpdatePhase::Current;
  expected.available_version.reset();
  expected.notes.reset();
  expected.total_bytes.reset();
  expected.progress = 0;
  expected.error.reset();
  EXPECT_EQ(*result, expected);
  EXPECT_FALSE(coordinator->checked_manifest());
}

TEST_F(CheckTest, AFailedCheckAfterAnOfferKeepsTheOffer) {
  const std::string manifest = testing::signed_manifest_text(testing::test_release());
  // Both answers on the one connection the client keeps.
  ScriptedServer server({{read_request(), send_bytes(answer("200 OK", manifest)), read_request(),
                          send_bytes(answer("500 Internal Server Error", ""))}},
                        common::http::testing::test_pki().loopback);
  auto coordinator = make_coordinator(origin(server), idle_state());
  ASSERT_TRUE(check(coordinator));
  const CoordinatorState offered = snapshot_update_state(*coordinator);
  const CheckResult failed = check(coordinator);
  ASSERT_FALSE(failed);
  // The version, notes and size of the offer stay beside the new error, and so does the checked
  // manifest.
  CoordinatorState expected = offered;
  expected.phase = UpdatePhase::Error;
  expected.error = "network error: server returned HTTP 500";
  EXPECT_EQ(snapshot_update_state(*coordinator), expected);
  EXPECT_TRUE(coordinator->checked_manifest());
}

TEST_F(CheckTest, ADownloadedReleaseIsNotCheckedAgain) {
  // The server has no script, because a check in the Ready phase has to return before it opens a
  // connection.
  ScriptedServer server({}, common::http::testing::test_pki().loopback);
  CoordinatorState ready = idle_state();
  ready.phase = UpdatePhase::Ready;
  ready.available_version = "1.1.0";
  auto coordinator = make_coordinator(origin(server), ready);
  const CheckResult result = check(coordinator);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, ready);
  // Not even Checking is reported: the state is returned as it stands.
  EXPECT_EQ(record.size(), 0u);
  EXPECT_EQ(server.accepted(), 0u);
}

TEST_F(CheckTest, WaitsAreBoundedInTime) {
  struct Case {
    const char* name;
    common::http::testing::ServerScript script;
    std::string error;
  };
  // The gate keeps the connection open and silent. In the body case 4 of the 10 declared bytes
  // arrive first, so the headers are complete and only the second limit can run out.
  const std::vector<Case> cases = {
      {"headers", {read_request(), wait_gate(1)}, "network error: timed out waiting for response headers"},
      {"body",
       {read_request(), send_bytes("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n{\"pa"), wait_gate(1)},
       "network error: timed out waiting for response body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.script}, common::http::testing::test_pki().loopback);
    // Both limits are cut to 300 ms so that the test need not wait for the defaults.
    UpdateClientLimits limits;
    limits.response_headers = std::chrono::milliseconds(300);
    limits.response_body = std::chrono::milliseconds(300);
    auto coordinator = make_coordinator(origin(server), idle_state(), limits);
    const CheckResult result = check(coordinator);
    ASSERT_FALSE(result);
    EXPECT_EQ(updates::update_error_message(result.error()), c.error);
    // Releases the script that still waits at the gate, now that the client has given up.
    server.open_gate(1);
  }
}

TEST_F(CheckTest, ACancelledOrAbandonedCheckPutsTheEarlierStateBack) {
  struct Case {
    const char* name;
    common::http::testing::ServerScript script;
  };
  const std::vector<Case> cases = {
      {"waiting for headers", {read_request(), wait_gate(1)}},
      {"waiting for the body",
       {read_request(), send_bytes("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n{\"pa"), wait_gate(1)}},
  };
  // Four runs: each of the two waits is ended once by cancellation and once by dropping the task.
  for (const bool abandon : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (abandon ? ", abandoned" : ", cancelled"));
      ScriptedServer server({c.script}, common::http::testing::test_pki().loopback);
      auto coordinator = make_coordinator(origin(server), idle_state());
      // The outer optional is empty when the time limit dropped the check, so an abandoned check
      // is told apart from one that returned an error.
      const std::optional<CheckResult> outcome = run([&]() -> Task<std::optional<CheckResult>> {
        auto checking = check_for_update(coordinator);
        if (abandon) {
          // The check dropped at its wait, as a lost race drops it.
          auto limited = common::async::with_timeout(std::move(checking), std::chrono::milliseconds(500));
          co_return co_await std::move(limited);
        }
        // Starts the check without waiting for its end, so the lines below can act while it is
        // under way.
        auto started = co_await common::async::testing::start_here(std::move(checking));
        // Waits until the server has the request; a cancellation sent earlier could end the check
        // before it reaches the wait under test.
        const bool asked = co_await common::async::testing::eventually([&] { return server.requests().size() == 1; });
        EXPECT_TRUE(asked);
        // Another operation cannot begin meanwhile.
        auto second = begin_update_operation(coordinator, UpdatePhase::Downloading);
        EXPECT_FALSE(second);
        cancel_update_task(*coordinator);
        // Cancelling only asks the check to stop, so its result still has to be awaited.
        co_return co_await common::async::testing::finish(started);
      }());
      if (abandon) {
        EXPECT_FALSE(outcome);
      } else {
        // The first assertion is that there is an outcome, the second that this outcome is an
        // error.
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(*outcome);
        EXPECT_EQ(outcome->error(), updates::UpdateError::cancelled());
      }
      // The whole earlier state is back, including the error text that the Checking phase had
      // cleared.
      EXPECT_EQ(snapshot_update_state(*coordinator), idle_state());
      // The listener must hear of the return as well, or it would go on showing Checking.
      EXPECT_EQ(record.states().back(), idle_state());
      EXPECT_FALSE(update_operation_running(*coordinator));
      server.open_gate(1);
    }
  }
}

}  // namespace
}  // namespace brackmoor::engine::update_unit
