// The saved connection an action names, found among its project's entries
// of the Secrets vault: by the desktop's entry id, or by the model's tag.
#pragma once

#include "app-core/cancel/cancel.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"
#include "engine/secret_actions/secret_action_service.h"

#include <boost/json/object.hpp>

#include <optional>
#include <string>

namespace brackmoor::engine::secret_actions_unit {

/// The text when the blocking search ended without an answer.
inline constexpr std::string_view kLookupStoppedText = "Secrets lookup stopped.";

/// A whole copy of the entry, secrets included, in storage that is wiped
/// when it is released. The search runs on the blocking pool under the
/// vault's mutex; the scope and the lock are checked before the vault is
/// reached, after it, and once the search answered (an entry found while
/// the app locked is not handed back).
common::async::Task<common::Result<boost::json::object>> lookup_saved_secret(std::string project_id,
                                                                             std::optional<std::string> entry_id,
                                                                             const boost::json::object& arguments,
                                                                             SecretActionServiceHandle service,
                                                                             core::CancelHandle cancel);

}  // namespace brackmoor::engine::secret_actions_unit
