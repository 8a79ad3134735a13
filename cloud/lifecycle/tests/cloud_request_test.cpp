/*
 * Sends named requests through handle_cloud_request and compares each reply as one piece of text.
 * The fixture builds a CloudServiceContext whose engine callbacks and storage opener are lambdas
 * over its own fields, so a test steers the handler by setting those fields. `request` turns an
 * operation name and JSON text into a request on the fixture's context, and `answer` runs it to
 * the end. Many expected texts are refusals, because which refusal comes back shows how far the
 * request got through the ordered checks. Tests about overlapping requests spawn the handler on
 * strands of their own and hold the opener with `release_opening`.
 */
#include "cloud/lifecycle/cloud_request.h"

#include "cloud/lifecycle/cloud_service_context.h"
#include "cloud/lifecycle/cloud_storage.h"
#include "common/async/strand.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

namespace brackmoor::cloud {
namespace {

// The operation a host method of that name runs, byte for byte; none for
// any other name.
const CloudOperation* operation_named(std::string_view name) {
  // The read operation is looked up apart from the desktop list. Both comparisons are of the whole
  // text with its case, so "Cloud-Status" matches nothing.
  if (cloud_operation_name(cloud_read_operation()) == name) return &cloud_read_operation();
  for (const CloudOperation* operation : desktop_cloud_operations()) {
    if (cloud_operation_name(*operation) == name) return operation;
  }
  // A null operation is passed on in the request, where the handler answers "Unknown cloud
  // operation.".
  return nullptr;
}

namespace bj = boost::json;
using common::CoreErrorKind;
using common::Result;
using common::async::CancellationToken;
using common::async::Task;

constexpr const char* kChat = "chat-1";

class CloudRequestTest : public common::async::testing::AsyncTest {
 protected:
  // The callbacks capture `this` and read the fields when they are called, so a test may change
  // the lock, the scope or the running turn after the context is made.
  CloudRequestTest() {
    CloudServiceContext::Engine engine;
    engine.app_locked = [this] { return locked.load(); };
    // Just `kChat` has a project. Another id gets the same refusal text that a chat-bound request
    // without a chat gets.
    engine.chat_project_scope = [this](const std::string& chat_id) -> Result<ChatProjectScope> {
      if (chat_id != kChat) return std::unexpected(common::CoreError::invalid("Choose a project chat first."));
      return scope;
    };
    engine.chat_running = [this](const std::string&) -> Result<bool> { return running.load(); };
    context = std::make_shared<CloudServiceContext>(
        "/nowhere", runtime.blocking_pool(), std::move(engine),
        [this](std::shared_ptr<CloudServiceContext>) -> Task<Result<std::shared_ptr<CloudStorage>>> {
          // Counted before the hold, so a test can wait for the count and know that an opening is
          // under way but not finished.
          ++openings;
          if (hold_opening) co_await release_opening.wait();
          // The failure clears itself, so the next opening succeeds without the test stepping in.
          if (fail_opening) {
            fail_opening = false;
            co_return std::unexpected(common::CoreError::service("Cloud file records could not be read."));
          }
          // There is no protection object, no link and no stored connection. Status therefore
          // reports credential storage as unavailable, and a lookup of a well-formed link id ends
          // in "Cloud reference no longer exists.".
          co_return std::make_shared<CloudStorage>(
              local::CloudFolderPaths{}, nullptr, [] { return true; }, std::vector<CloudLink>{}, std::nullopt);
        });
  }

  // `arguments` must be the text of a JSON object. The scope, the cancel flag and the expected
  // project keep their defaults unless the test sets them on the result.
  CloudOperationRequest request(std::string_view operation, std::string_view arguments,
                                std::optional<std::string> chat_id = std::nullopt) {
    CloudOperationRequest made;
    made.operation = operation_named(operation);
    made.arguments = common::json::parse(arguments).value().as_object();
    made.chat_id = std::move(chat_id);
    made.context = context;
    return made;
  }

  // The reply's error text, or "ok <value>".
  std::string answer(CloudOperationRequest made) {
    auto reply = run(handle_cloud_request(std::move(made)));
    if (reply) return "ok " + bj::serialize(*reply);
    return reply.error().display();
  }

  std::shared_ptr<CloudServiceContext> context;
  ChatProjectScope scope{
      .project_id = "p1", .project_name = "Site", .project_folder = "/srv/site", .access = "workspace"};
  // Atomic because the test thread writes the lock while a spawned request may be reading it on
  // the runtime.
  std::atomic<bool> locked{false};
  std::atomic<bool> running{false};
  std::atomic<int> openings{0};
  // Both are set before the requests they affect are started; the opener itself puts
  // `fail_opening` back.
  bool hold_opening = false;
  bool fail_opening = false;
  // Serves as a gate: the held opener waits on it, and cancel() lets the opener go on to its
  // normal result.
  CancellationToken release_opening;
};

// The status of a storage whose connections cannot be sealed or opened.
constexpr const char* kStatusWithoutProtection =
    R"(ok {"providers":[],"credentialStorageAvailable":false,"connectionsUnavailable":null})";

// Each row raises its own guard and the ones after it, so the reply shows which is checked first.
// With closing, locked and flag all set, for example, the answer must be "The app is closing.".
TEST_F(CloudRequestTest, TheGuardsComeFirstInTheirOrder) {
  struct Case {
    const char* name;
    bool cancelled;
    bool closing;
    bool locked;
    bool flag;
    const char* text;
  };
  const Case cases[] = {
      {"scope", true, true, true, true, "Stopped by you."},
      {"closing", false, true, true, true, "The app is closing."},
      {"locked", false, false, true, true, "Wrenhollow is locked. Unlock it to continue."},
      {"flag", false, false, false, true, "Cloud operation cancelled."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a context of its own, so that the closing begun in one row does not answer for
    // the next. The engine is copied from the previous context and still reads this fixture's
    // fields.
    context = std::make_shared<CloudServiceContext>(
        "/nowhere", runtime.blocking_pool(), context->engine(),
        [](std::shared_ptr<CloudServiceContext>) -> Task<Result<std::shared_ptr<CloudStorage>>> {
          // Fails the test even if the reply text happens to be right, since a guarded request
          // must not reach the opener.
          ADD_FAILURE() << "opened behind a guard";
          co_return std::unexpected(common::CoreError::invalid("x"));
        });
    if (c.closing) context->begin_closing();
    locked = c.locked;
    auto made = request("cloud-status", "{}");
    // A cancelled scope answers with the reason it was given, while the request's flag has one
    // fixed text.
    if (c.cancelled) made.scope.cancel(std::string("Stopped by you."));
    if (c.flag) made.cancel_flag.cancel();
    EXPECT_EQ(answer(std::move(made)), c.text);
  }
}

TEST_F(CloudRequestTest, NamesAreExactAndChatBoundOperationsCheckTheirScopeFirst) {
  struct Case {
    const char* operation;
    const char* arguments;
    bool with_chat;
    std::string text;
  };
  // Most rows could be refused for more than one reason, and the text tells which check came
  // first. "cloud:read" with id "l" and no chat complains of the chat; with a chat it gets as far
  // as the malformed id. A null "ids" for the discard counts as nothing to do, but one empty id
  // spoils the whole list.
  const Case cases[] = {
      {"Cloud-Status", "{}", false, "Unknown cloud operation."},
      {"cloud:Read", R"({"id":"l"})", true, "Unknown cloud operation."},
      {"cloud:read", R"({"id":"l"})", false, "Choose a project chat first."},
      {"cloud:read", R"({"id":"l"})", true, "Invalid attachment reference."},
      {"cloud-link-lookup", R"({"id":""})", true, "Missing or invalid id."},
      {"cloud-list", R"({"id":"c","folder":7})", false,
       "Unlock the operating system keyring before saving cloud credentials."},
      {"cloud-upload", R"({"folder":"/a"})", false, "Missing or invalid id."},
      {"cloud-discard-temp", R"({"ids":null})", true, "ok true"},
      {"cloud-discard-temp", R"({"ids":["a",""]})", true, "Invalid cloud file selection."},
      {"cloud-discard-temp", R"({"ids":["a"]})", true, "ok true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation + std::string(" ") + c.arguments);
    EXPECT_EQ(answer(request(c.operation, c.arguments, c.with_chat ? std::optional<std::string>(kChat) : std::nullopt)),
              c.text);
  }
  EXPECT_EQ(answer(request("cloud-status", "{}", "another")), kStatusWithoutProtection)
      << "a chat is not looked at by an operation bound to none";
  // The arguments also lack an id and files, yet the unknown chat is what gets reported.
  EXPECT_EQ(answer(request("cloud-stage", R"({"mode":"edit"})", "another")), "Choose a project chat first.");
}

TEST_F(CloudRequestTest, TheExpectedProjectIsComparedByIdAndFolderAlone) {
  struct Case {
    ExpectedProject expected;
    std::string text;
  };
  // The missing reference is the reply of a request that passed the project check, since the
  // storage holds no link. Folders are compared as text: "/srv/site/" with its trailing slash is a
  // different folder.
  const Case cases[] = {
      {{"p1", "Site", "/srv/site"}, "Cloud reference no longer exists."},
      {{"p1", "Another name", "/srv/site"}, "Cloud reference no longer exists."},
      {{"p1", "Site", "/srv/site/"}, "Cloud project scope changed."},
      {{"p2", "Site", "/srv/site"}, "Cloud project scope changed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.id + " " + c.expected.folder);
    auto made = request("cloud-link-lookup", R"({"id":"l"})", kChat);
    made.expected_project = c.expected;
    EXPECT_EQ(answer(std::move(made)), c.text);
  }
}

TEST_F(CloudRequestTest, WriteAccessIsCheckedBeforeTheRunningTurnAndTheArguments) {
  scope.access = "read";
  running = true;
  // Three things stand in the way here: read access, a running turn and empty arguments. The
  // access refusal must win.
  EXPECT_EQ(answer(request("cloud-publish", "{}", kChat)), "Publishing cloud edits requires project write access.");
  EXPECT_EQ(answer(request("cloud-stage", R"({"mode":"edit","id":"x","fileIds":["a"]})", kChat)),
            "Editing cloud files requires project write access.");
  EXPECT_EQ(answer(request("cloud-stage", R"({"mode":"reference","id":"x","fileIds":["a"]})", kChat)),
            "Select a file from the current cloud browser.")
      << "a reference may be staged from a read-only chat";
  // Nine ids are refused for their number before any is looked up among the browsed files; the
  // single unknown id above got the browser refusal instead.
  EXPECT_EQ(answer(request("cloud-stage",
                           R"({"mode":"reference","id":"x","fileIds":["a","b","c","d","e","f","g","h","i"]})", kChat)),
            "Select up to 8 files.");
  // "ask" counts as write access, so the same request now moves on to the running turn, then to
  // the missing id, and at last to the unknown link.
  scope.access = "ask";
  EXPECT_EQ(answer(request("cloud-publish", "{}", kChat)),
            "Wait until this chat finishes before publishing its edited file.");
  running = false;
  EXPECT_EQ(answer(request("cloud-publish", "{}", kChat)), "Missing or invalid id.");
  EXPECT_EQ(answer(request("cloud-publish", R"({"id":"x"})", kChat)), "Cloud reference no longer exists.");
}

TEST_F(CloudRequestTest, TheStorageOpensOnceForRequestsTogetherAndAgainAfterAFailure) {
  fail_opening = true;
  // The failed opening leaves no storage behind, and the next request has to open again.
  EXPECT_EQ(answer(request("cloud-status", "{}")), "Cloud file records could not be read.");
  EXPECT_EQ(context->opened_storage(), nullptr);
  hold_opening = true;
  std::vector<std::future<Result<bj::value>>> waiting;
  for (int n = 0; n < 3; ++n) {
    waiting.push_back(boost::asio::co_spawn(common::async::fresh_strand(runtime.executor()),
                                            handle_cloud_request(request("cloud-status", "{}")),
                                            boost::asio::use_future));
  }
  // Two openings are the failed one and the one now held. Waiting for the second makes sure the
  // next caller joins an opening already in progress.
  ASSERT_TRUE(run(common::async::testing::eventually([&] { return openings.load() == 2; })));
  // A caller that gives up while another opens gets its own reason at once.
  auto given_up = request("cloud-status", "{}");
  // The token is copied before the request is moved away; cancelling the copy reaches the request
  // as well.
  const CancellationToken scope_of = given_up.scope;
  auto leaving = boost::asio::co_spawn(common::async::fresh_strand(runtime.executor()),
                                       handle_cloud_request(std::move(given_up)), boost::asio::use_future);
  scope_of.cancel(std::string("Gone."));
  ASSERT_EQ(leaving.wait_for(common::async::testing::kWaitBound), std::future_status::ready);
  EXPECT_EQ(leaving.get().error().display(), "Gone.");
  release_opening.cancel();
  for (auto& reply : waiting) {
    ASSERT_EQ(reply.wait_for(common::async::testing::kWaitBound), std::future_status::ready);
    auto answered = reply.get();
    ASSERT_TRUE(answered) << answered.error().display();
    EXPECT_EQ("ok " + bj::serialize(*answered), kStatusWithoutProtection);
  }
  EXPECT_EQ(openings.load(), 2) << "one failed opening and one for the three together";
  EXPECT_NE(context->opened_storage(), nullptr);
}

TEST_F(CloudRequestTest, ALockThatEngagesWhileTheStorageOpensIsTheReply) {
  hold_opening = true;
  auto reply =
      boost::asio::co_spawn(common::async::fresh_strand(runtime.executor()),
                            handle_cloud_request(request("cloud-list", R"({"id":"c"})")), boost::asio::use_future);
  // By now the request has passed the lock check in front of the opening, so the refusal below can
  // come only from a check made after it.
  ASSERT_TRUE(run(common::async::testing::eventually([&] { return openings.load() == 1; })));
  locked = true;
  release_opening.cancel();
  ASSERT_EQ(reply.wait_for(common::async::testing::kWaitBound), std::future_status::ready);
  EXPECT_EQ(reply.get().error().display(), "Wrenhollow is locked. Unlock it to continue.");
}

TEST_F(CloudRequestTest, TheReadersTakeIdsOfOneTo2048BytesInTheirOrder) {
  const bj::object arguments = common::json::parse(R"({"id":"x","n":null,"ids":["b","a","b"]})").value().as_object();
  EXPECT_EQ(required_cloud_text(arguments, "id").value(), "x");
  EXPECT_EQ(required_cloud_text(arguments, "n").error().display(), "Missing or invalid n.");
  // Repeats and order are kept, and the limit counts items as given: "b","a","b" passes a limit of
  // 3 but not of 2, although it holds two distinct ids.
  EXPECT_EQ(required_cloud_file_ids(arguments, "ids", 3).value(), (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(required_cloud_file_ids(arguments, "ids", 2).error().display(), "Select up to 2 files.");
  // "id" holds a string, not an array, and is refused as invalid input.
  EXPECT_EQ(required_cloud_file_ids(arguments, "id", 2).error().kind(), CoreErrorKind::Invalid);
  bj::object sized;
  sized["id"] = std::string(2048, 'a');
  EXPECT_TRUE(required_cloud_text(sized, "id"));
  sized["id"] = std::string(2049, 'a');
  EXPECT_FALSE(required_cloud_text(sized, "id"));
}

}  // namespace
}  // namespace brackmoor::cloud
