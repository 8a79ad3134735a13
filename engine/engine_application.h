// Application start: the engine's services built in their fixed order, the
// core opened over them, start-up completed, and the application the
// session serves requests and notices against.
#pragma once

#include "engine/application.h"
#include "engine/bootstrap.h"
#include "engine/unit/unit_spec.h"

#include <filesystem>
#include <memory>
#include <vector>

namespace brackmoor::core {
class ActionHost;
class AppCore;
class NativeServiceHandler;
}  // namespace brackmoor::core

namespace brackmoor::engine {

inline constexpr const char* kInvalidDirectoriesText = "Invalid native application directories.";
inline constexpr const char* kSeparateDirectoriesText = "Runtime and saved-work directories must be separate.";
inline constexpr const char* kReportingSkillMissingText = "The installed reporting skill is missing.";
inline constexpr const char* kReportingSkillEncodingText = "Invalid reporting skill encoding.";
inline constexpr std::size_t kReportingSkillLimit = 256'000;

namespace pets_unit {
class DesktopNotices;
class PetWindowCalls;
class StartCommandReceiver;
}  // namespace pets_unit

/// The started engine before the session serves it: the open core, the host
/// actions that end the units, and what the shell's asset requests read.
struct StartedEngine {
  std::shared_ptr<core::AppCore> core;
  std::shared_ptr<core::ActionHost> actions;
  std::shared_ptr<services::PrivacyLock> privacy_lock;
  /// The saved-changes store, whose saved images the asset requests read.
  std::filesystem::path saved_changes_dir;
  common::async::BlockingPool* blocking_pool = nullptr;
  /// The head of the host action chain, whose start command `finish_start` takes.
  std::shared_ptr<core::NativeServiceHandler> chain;
  /// The units' hooks, whose completion hooks `finish_start` runs last.
  std::vector<core::LifecycleHooks> hooks;
  /// What a unit provided for the pet windows' calls, the desktop's notices
  /// and the start command; empty when no unit did.
  std::shared_ptr<pets_unit::PetWindowCalls> pet_calls;
  std::shared_ptr<pets_unit::DesktopNotices> notices;
  std::shared_ptr<pets_unit::StartCommandReceiver> start_receiver;
};

/// The engine started from what the handshake produced, over the engine's
/// units and then `extra` (tests add units of their own): start-up
/// completion up to, not including, the workspace's first save.
Task<Result<StartedEngine>> start_engine(StartRequest request, DesktopLinkPtr link,
                                         std::shared_ptr<const SessionServices> session,
                                         common::async::BlockingPool& blocking_pool, std::vector<UnitSpec> extra);

/// The rest of start-up completion, which neither the main window nor
/// anything before the first request needs: the workspace's first save,
/// the model catalogue refresh when `refresh_catalog` (started, not awaited),
/// then the host chain's start command (handed to `start_receiver` when one
/// is given), then the units' completion hooks (the remote access server's
/// start). Its failure ends the start.
Task<Status> finish_start(std::shared_ptr<core::AppCore> core, std::shared_ptr<core::NativeServiceHandler> chain,
                          std::shared_ptr<core::ActionHost> actions, bool refresh_catalog,
                          std::vector<core::LifecycleHooks> hooks,
                          std::shared_ptr<pets_unit::StartCommandReceiver> start_receiver = nullptr);

/// The application, and the rest of its start, which the session runs beside
/// the window requests and awaits before it serves anything.
struct StartedApplication {
  std::unique_ptr<Application> application;
  /// finish_start over the application's core.
  Task<Status> finishing;
};

/// Builds the application from what the handshake produced.
Task<Result<StartedApplication>> start_application(StartRequest request, DesktopLinkPtr link,
                                                   std::shared_ptr<const SessionServices> services,
                                                   common::async::BlockingPool& blocking_pool);

}  // namespace brackmoor::engine
