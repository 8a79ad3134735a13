// The user's specifics: short standing instructions or facts for every chat
// (scope "global") or for the chats of one project (scope "project").
#pragma once

#include "app-core/records/workspace_state.h"
#include "common/errors/core_error.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace brackmoor::core {

/// Adds a specific, or edits the one the value's "id" names, in the
/// workspace's specifics; returns the specific as built. The caller holds
/// the workspace. Checks in this order: the trimmed "text" has 1 to 4000
/// characters ("A specific needs 1–4,000 characters."), "scope" "project"
/// names a project ("Choose a project for this specific."), a non-empty
/// "id" names a stored specific ("Memory entry not found."); nothing
/// changes on failure.
common::Result<bj::object> upsert_specific(WorkspaceState& workspace, const bj::value& value);

}  // namespace brackmoor::core
