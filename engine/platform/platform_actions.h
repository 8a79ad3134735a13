// The desktop's platform actions: local setup discovery and its drafts, the
// setup guides and the Claude Code executable picker, the open-with menu
// over the installed editors, revealing a chat's output, and opening an
// approved sign-in page in an installed browser. Every action checks the
// app lock and its request before it starts and before it answers, and
// owns one cancellation flag that stops everything it started.
#pragma once

#include "app-core/core/chat_workspace.h"
#include "app-core/core/core_effect.h"
#include "common/errors/core_error.h"
#include "engine/unit/unit_methods.h"
#include "platform/apps/application_listing.h"
#include "platform/host/platform_host.h"

#include <boost/json/object.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::core {
class CoreHandleCell;
struct Provider;
}  // namespace brackmoor::core

namespace brackmoor::providers {
struct DiscoveryContext;
}  // namespace brackmoor::providers

namespace brackmoor::engine::platform_unit {

using common::Result;
using common::async::Task;

/// What the platform actions share, made once at the engine's start.
struct PlatformService {
  /// The data folder (canonical): attachment copies go below it.
  std::filesystem::path data_dir;
  /// The installed editors and browsers, each listing with its cache.
  std::shared_ptr<platform::ApplicationListing> editors;
  std::shared_ptr<platform::ApplicationListing> browsers;
  platform::PlatformHostContext host;
  std::weak_ptr<core::CoreHandleCell> core_cell;
  std::function<bool()> locked;
  common::async::BlockingPool* pool = nullptr;
  /// Model discovery for the Ollama connection.
  std::shared_ptr<const providers::DiscoveryContext> discovery;
  /// Sent to the local Zeredazad service; never shown.
  std::string local_service_bearer;
  /// A provider draft checked by the provider edit's rules.
  std::function<Result<core::Provider>(const boost::json::value& draft)> validate_provider_draft;
  /// Cancelled when the engine ends: every action's flag is set with it.
  core::CancelHandle closing;
  /// Reads the open chat's attachment record.
  std::function<Task<Result<boost::json::object>>(std::string attachment_id, std::string chat_id,
                                                  core::CancelHandle scope)>
      attachment_record;
};

/// One platform action's own work, between the checks every action makes,
/// with the action's cancellation flag.
using PlatformStep = Task<Result<core::HostActionOutcome>> (*)(PlatformService& service,
                                                               const boost::json::object& args,
                                                               const core::HostActionContext& context,
                                                               platform::CancelFlag flag);

/// The ten platform actions, each with its step.
std::span<const UnitMethod<PlatformStep>> platform_methods();

/// One platform action's step between its checks: the app lock and the
/// request before it starts and before it answers, and the action's one
/// cancellation flag (set when the request goes or the engine ends), which
/// stops whatever the step started once it is done.
Task<Result<core::HostActionOutcome>> run_platform_step(std::shared_ptr<PlatformService> service, PlatformStep step,
                                                        boost::json::object args, core::HostActionContext context);

/// Runs the platform action of that name; any other name is "Unknown
/// platform operation: <name>".
Task<Result<core::HostActionOutcome>> handle_platform_action(std::shared_ptr<PlatformService> service, std::string name,
                                                             boost::json::object args, core::HostActionContext context);

/// "core:open-login-browser": an approved sign-in page in a listed browser.
Task<Result<core::HostActionOutcome>> open_login_browser_action(std::shared_ptr<PlatformService> service,
                                                                boost::json::object args,
                                                                core::HostActionContext context);

/// Opens `url` in the listed browser `browser_id` when it is an HTTPS address
/// on the default port, without user name or password, whose host is
/// `approved_host` (letter case aside): the sign-in pages' listed browsers.
Task<common::Status> open_in_listed_browser(std::shared_ptr<PlatformService> service, std::string url,
                                            std::string browser_id, std::string approved_host,
                                            core::CancelHandle scope);

/// The file name an attachment copy takes: the last part of `name` after
/// "/" or "\", its first 160 characters; "attachment.txt" for none, "." or
/// "..", or one holding a control character.
std::string attachment_copy_name(const boost::json::value* name);

/// Removes what killed writes of attachment copies left below the data
/// folder's "open-with-copies": the files ".brackmoor-copy-{uuid}.tmp" no
/// live write holds. The copies themselves, named as the user named the
/// attachment, stay whatever their names. Blocking; how many went.
std::size_t remove_leftover_copy_writes(const std::filesystem::path& data_dir);

}  // namespace brackmoor::engine::platform_unit
