#include "engine/cloud/cloud_layer.h"

#include "app-core/core/tests/support/quiet_chain_end.h"
#include "cloud/lifecycle/cloud_service_context.h"
#include "cloud/lifecycle/cloud_storage.h"
#include "common/async/strand.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/os/tests/temp_dir.h"
#include "engine/cloud/cloud_unit.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::engine::cloud_unit {
namespace {

namespace bj = boost::json;
using common::Result;
using common::async::CancellationToken;
using common::async::Task;
using namespace std::chrono_literals;

// What a status that went through the dispatcher answers.
constexpr const char* kAnswered = "ok";

// Each test gets a new folder, context and layer, so the storage starts unopened and `openings` at
// 0. The flags are read when an opening or a lock check runs, so `hold` or `stuck` has to be set
// before the first `start()`.
class CloudLayerTest : public common::async::testing::AsyncTest {
 protected:
  CloudLayerTest() {
    std::filesystem::create_directories(data.path() / "cloud-storage" / "temporary");
    cloud::CloudServiceContext::Engine engine;
    engine.app_locked = [this] { return locked.load(); };
    engine.chat_project_scope = [](const std::string&) -> Result<cloud::ChatProjectScope> {
      return cloud::ChatProjectScope{
          .project_id = "p", .project_name = "Site", .project_folder = "/work/site", .access = "workspace"};
    };
    // The opening is a coroutine lambda: its `this` lives in the closure, which has to outlast any
    // opening still suspended.
    auto context = std::make_shared<cloud::CloudServiceContext>(
        data.path(), runtime.blocking_pool(), std::move(engine),
        [this](
            std::shared_ptr<cloud::CloudServiceContext> context) -> Task<Result<std::shared_ptr<cloud::CloudStorage>>> {
          ++openings;
          // Nothing cancels `never`, so an opening that waits here ends only when its task is
          // aborted.
          if (stuck) co_await never.wait();
          // `released` is a one-way gate: once cancelled it lets later openings straight through,
          // even with `hold` still true.
          if (hold) co_await released.wait();
          co_return std::make_shared<cloud::CloudStorage>(
              cloud::local::CloudFolderPaths::from_data_folder(context->data_dir()), nullptr, [] { return true; },
              std::vector<cloud::CloudLink>{}, std::nullopt);
        });
    layer = std::make_shared<CloudLayer>(std::move(context), runtime.executor(), 100ms);
  }

  // Spawns one request on a fresh strand, so several can be in flight while the test's thread goes
  // on. Without a `scope` the request gets a token nobody cancels.
  std::future<Result<bj::value>> start(CancellationToken scope = CancellationToken()) {
    return boost::asio::co_spawn(
        common::async::fresh_strand(runtime.executor()),
        layer->run_cloud_request(*cloud::desktop_cloud_operations().front(), {}, std::nullopt, std::nullopt, scope),
        boost::asio::use_future);
  }

  // Turns a reply into text to compare: "ok" for any value, otherwise the error's display text. A
  // request that hangs yields "no reply" instead of blocking the test run. It consumes the future,
  // so call it once per reply.
  static std::string text_of(std::future<Result<bj::value>>& reply) {
    if (reply.wait_for(common::async::testing::kWaitBound) != std::future_status::ready) return "no reply";
    auto answered = reply.get();
    return answered ? "ok" : answered.error().display();
  }

  bool until_pending(std::size_t count) {
    return run(common::async::testing::eventually([&] { return layer->pending() == count; }));
  }

  common::os::testing::TempDir data;
  std::shared_ptr<CloudLayer> layer;
  std::atomic<bool> locked{false};
  std::atomic<int> openings{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> stuck{false};
  CancellationToken released;
  CancellationToken never;
};

TEST_F(CloudLayerTest, SixteenRequestsArePendingAtMostAndTheNextIsRefusedAtOnce) {
  hold = true;
  std::vector<std::future<Result<bj::value>>> pending;
  for (std::size_t n = 0; n < kMostPendingCloudRequests; ++n) pending.push_back(start());
  // Without this wait the extra request could arrive before the others have registered, and be
  // accepted.
  ASSERT_TRUE(until_pending(kMostPendingCloudRequests));
  // One of them is opening the storage; the others wait for it.
  ASSERT_TRUE(run(common::async::testing::eventually([&] { return openings.load() == 1; })));
  auto refused = start();
  EXPECT_EQ(text_of(refused), "Cloud storage is busy or closing.");
  EXPECT_EQ(layer->pending(), kMostPendingCloudRequests) << "the refused one registered nothing";
  EXPECT_EQ(openings.load(), 1) << "and started nothing";
  released.cancel();
  for (auto& reply : pending) EXPECT_EQ(text_of(reply), kAnswered);
  ASSERT_TRUE(until_pending(0));
  // The refusal was about the count alone: with the earlier requests gone, a new one is answered.
  auto later = start();
  EXPECT_EQ(text_of(later), kAnswered);
}

TEST_F(CloudLayerTest, ACallerThatStopsWaitingEndsItsRequest) {
  hold = true;
  const CancellationToken caller;
  // Copies of a token share their state, so cancelling this one reaches the copy the request
  // holds.
  auto reply = start(caller);
  ASSERT_TRUE(until_pending(1));
  caller.cancel(std::string("Stopped by you."));
  // The caller's own reason, "Stopped by you.", does not reach the reply.
  EXPECT_EQ(text_of(reply), "Cloud operation cancelled.");
  EXPECT_TRUE(until_pending(0)) << "the task saw its request end";
  // The request ended with the gate still shut; opening it now frees an opening that may still be
  // waiting there.
  hold = false;
  released.cancel();
}

TEST_F(CloudLayerTest, AStopAbortsWhatDoesNotEndInTimeAndItsCallerHearsItStopped) {
  // An opening deaf to everything but an abort.
  stuck = true;
  auto stuck_reply = start();
  // Inside the opening, past the guards that would see the stop's flag.
  ASSERT_TRUE(run(common::async::testing::eventually([&] { return openings.load() == 1; })));
  run(layer->stop_cloud_work());
  EXPECT_EQ(layer->pending(), 0u) << "the stop returns once the aborted task has ended";
  // A stop reads "stopped", whereas a caller's cancellation reads "cancelled".
  EXPECT_EQ(text_of(stuck_reply), "Cloud operation stopped.");
  EXPECT_TRUE(until_pending(0));
}

TEST_F(CloudLayerTest, TheStopEmptiesTheTemporaryFolderOfTheOpenedStorage) {
  auto first = start();
  EXPECT_EQ(text_of(first), kAnswered);
  // Planted after the storage has opened, so its removal can only be the stop's work. The fixture
  // has to create the folder: an `ofstream` that cannot open its file stays silent, and the last
  // check would then prove nothing.
  const auto planted = data.path() / "cloud-storage" / "temporary" / "reference-copy";
  std::ofstream(planted) << "copy";
  run(layer->stop_cloud_work());
  EXPECT_FALSE(std::filesystem::exists(planted));
}

TEST_F(CloudLayerTest, ClosingAndTheLockRefuseBeforeAnythingIsRegistered) {
  locked = true;
  auto refused = start();
  EXPECT_EQ(text_of(refused), "Wrenhollow is locked. Unlock it to continue.");
  // Unlocked again first, so that the next refusal can come only from the closing.
  locked = false;
  layer->context()->begin_closing();
  auto closing = start();
  EXPECT_EQ(text_of(closing), "The app is closing.");
  EXPECT_EQ(openings.load(), 0);
}

// The chain's next link, which hears what the cloud link passes on.
class HearingLink final : public core::testing::QuietChainEnd {
 public:
  Task<Result<core::HostActionOutcome>> handle_native_action(std::string method, bj::object,
                                                             core::HostActionContext) override {
    heard.push_back(std::move(method));
    co_return core::HostActionOutcome{.value = true, .effects = {}};
  }
  // Records a read that was passed on, as "attachment link-1" for example, so an empty `heard`
  // shows that the cloud link kept it.
  Task<Result<bj::value>> resolve_cloud_attachment(std::string, std::string attachment_id, std::string, std::string,
                                                   core::CancelHandle) override {
    heard.push_back("attachment " + attachment_id);
    co_return bj::value(true);
  }
  std::vector<std::string> heard;
};

TEST_F(CloudLayerTest, TheChainLinkReadsAttachmentsAsCloudReadsAndPassesHostActionsOn) {
  auto unit = std::make_shared<CloudUnit>();
  unit->layer = layer;
  auto inner = std::make_shared<HearingLink>();
  auto link = cloud_chain_link(unit, inner);

  // "cloud:read" is no host action: it goes on like any other name.
  for (const char* name : {"cloud:read", "cloud-status", "core:lock-services"}) {
    EXPECT_TRUE(run(link->handle_native_action(name, {}, core::HostActionContext{})));
  }
  EXPECT_EQ(inner->heard, (std::vector<std::string>{"cloud:read", "cloud-status", "core:lock-services"}));

  // Cleared so that anything heard from here on comes from the attachment read.
  inner->heard.clear();
  auto read = run(link->resolve_cloud_attachment("chat", "link-1", "ftp", "/a.txt", CancellationToken()));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "Invalid attachment reference.");
  EXPECT_EQ(openings.load(), 1) << "the read went through the layer, which opened the storage";
  EXPECT_TRUE(inner->heard.empty());

  // The storage is open by now, yet the lock still refuses the read.
  locked = true;
  auto behind_lock = run(link->resolve_cloud_attachment("chat", "link-1", "ftp", "/a.txt", CancellationToken()));
  ASSERT_FALSE(behind_lock);
  EXPECT_EQ(behind_lock.error().display(), "Wrenhollow is locked. Unlock it to continue.");
}

TEST_F(CloudLayerTest, AWorkingCopyIsFoundByItsPathBelowTheProjectFolder) {
  // A key is the chat, the project folder and the path below that folder. The second path lies
  // outside the folder, so it is stored whole.
  layer->context()->replace_working_copies(
      {{{"chat", "/work/site", "docs/a.txt"}, "link-a"}, {{"chat", "/work/site", "/elsewhere/b.txt"}, "link-b"}});
  struct Case {
    const char* chat;
    const char* folder;
    const char* path;
    std::optional<std::string> link;
  };
  // "/work/site//docs/./a.txt" is reduced to "docs/a.txt" and finds link-a.
  // "/work/sites/docs/a.txt" begins with the same characters as the folder but is not inside it,
  // so it finds nothing.
  const Case cases[] = {
      {"chat", "/work/site", "/work/site/docs/a.txt", "link-a"},
      {"chat", "/work/site", "/work/site//docs/./a.txt", "link-a"},
      {"chat", "/work/site", "/work/site/docs\\a.txt", "link-a"},
      {"chat", "/work/site", "docs/a.txt", "link-a"},
      // Outside the folder the whole path is the key.
      {"chat", "/work/site", "/elsewhere/b.txt", "link-b"},
      {"chat", "/work/site", "/work/sites/docs/a.txt", std::nullopt},
      // The folder is compared as given, the chat byte for byte.
      {"chat", "/work/site/", "/work/site/docs/a.txt", std::nullopt},
      {"Chat", "/work/site", "/work/site/docs/a.txt", std::nullopt},
      {"chat", "/work/site", "/work/site/docs/A.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " " + c.path);
    EXPECT_EQ(find_working_copy_link(*layer->context(), c.chat, c.folder, c.path), c.link);
  }

  auto unit = std::make_shared<CloudUnit>();
  unit->layer = layer;
  auto link = cloud_chain_link(unit, std::make_shared<HearingLink>());
  // The link answers through the same lookup, with the id as a JSON string.
  EXPECT_EQ(link->take_cloud_entry("chat", "/work/site", "/work/site/docs/a.txt"), bj::value("link-a"));
  locked = true;
  // The map still holds the entry; the lock alone makes both lookups answer none.
  EXPECT_EQ(find_working_copy_link(*layer->context(), "chat", "/work/site", "/work/site/docs/a.txt"), std::nullopt);
  EXPECT_EQ(link->take_cloud_entry("chat", "/work/site", "/work/site/docs/a.txt"), std::nullopt);
}

}  // namespace
}  // namespace brackmoor::engine::cloud_unit
