// A core over a scratch data folder with strict test doubles of the desktop
// host and the window: every host operation a test does not expect fails it.
#pragma once

#include "app-core/core/app_core.h"
#include "app-core/core/unit.h"
#include "app-core/core/tests/support/fake_host.h"
#include "app-core/core/tests/support/recording_events.h"
#include "app-core/store/tests/support/store_test_support.h"
#include "common/async/oneshot.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/testing/json_text.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core::testing {

/// The core's locks themselves, for the tests of the locks: they break them
/// and take them against the order on purpose, which no locked step allows.
struct CoreLockAccess {
  static auto& core(AppCore& app) { return app.core; }
  static auto& run(AppCore& app) { return app.run; }
  static auto& store(AppCore& app) { return app.store; }
  static auto& persist(AppCore& app) { return app.persist; }
};

using common::async::testing::AsyncTest;

using common::testing::parse;

/// A core opened over a scratch data folder with the doubles above.
class CoreTest : public AsyncTest {
 protected:
  CoreTest();
  ~CoreTest() override;

  /// Writes workspace.json before the core is opened.
  void write_workspace(const bj::value& workspace);

  /// Opens a core over the data folder with this fixture's host, window and subagents.
  std::shared_ptr<AppCore> open(bool allowance_waits = false);
  /// How the core opened by `open` waits for bursts of saves to end.
  SaveBurstTimes save_burst{};

  /// Two projects and four chats: "c1" (project "p1", one assistant message
  /// "m1"), "c2" ("p1", one queued prompt and an allowance pause), "c3"
  /// ("p2", an empty queue) and "agent" ("p1", an internal agent chat).
  static bj::value sample_workspace();

  /// A core over the sample workspace.
  std::shared_ptr<AppCore> open_sample(bool allowance_waits = false);

  /// Confirms the front end's start-up, as "boot-ready" would.
  static void mark_ready(AppCore& core);

  /// Serves one front-end request through the dispatcher: the reply's tree, or the error.
  Result<bj::value> call_command(const std::shared_ptr<AppCore>& core, std::string method,
                                 std::string_view args = "{}");

  /// Expects each request refused with the start-up text before start-up,
  /// and then, once started, refused while the app is locked; leaves the
  /// core started and the app locked.
  void expect_refused_before_start_and_while_locked(const std::shared_ptr<AppCore>& core,
                                                    std::initializer_list<const char*> methods,
                                                    std::string_view args = "{}");

  /// A copy of a chat of the core's workspace (a default chat when missing).
  static Chat chat_of(AppCore& core, std::string_view chat_id);

  /// Registers a running turn for the chat, as the turn loop would; its scope.
  static CancelHandle add_running_turn(AppCore& core, const std::string& chat_id, bool redirect = false);

  /// A waiting approval under `id`; the receiver gets the user's answer.
  static common::async::OneShotReceiver<bool> add_approval(AppCore& core, const std::string& id,
                                                           std::optional<std::string> chat_id);

  /// A waiting question set under `id`.
  static common::async::OneShotReceiver<std::optional<bj::object>> add_question(AppCore& core, const std::string& id);

  /// Replaces workspace.json by a folder with a file in it, so that every
  /// save fails until unblock_saves().
  void block_saves() const;
  void unblock_saves() const;

  /// workspace.json as it is on disk now.
  bj::object saved_document() const;

  /// The saved chat with this id (an empty object when missing).
  bj::object saved_chat(std::string_view chat_id) const;

  DataFolder data;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<SubagentService> subagents;
  std::shared_ptr<ProviderRuntime> provider_runtime;
  std::shared_ptr<ToolProvider> tools;
  std::shared_ptr<TurnNeighbours> turn_neighbours;
  CoreWork work;
  /// The units whose rows the core's tables hold beside the core's own.
  std::vector<Unit> units;
};

}  // namespace brackmoor::core::testing
