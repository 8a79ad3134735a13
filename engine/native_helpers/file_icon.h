// A file's or an application's icon, drawn by the helper's file-icon mode;
// the platform discovery's application listing asks for it.
#pragma once

#include "engine/native_helpers/native_helpers.h"

#include <optional>
#include <string>

namespace brackmoor::engine::native_helpers_unit {

/// The icon of `path` as a "data:image/png;base64," text, or nothing when
/// the helper drew none (no "data", or an empty one). A helper failure is
/// returned with the runner's text. The request runs under a scope of its
/// own raced against the asking task's `flag`: when the flag wins, the
/// helper is abandoned (and ended), the scope is cancelled with
/// "Cancelled." and so is the answer. Whether the app is locked is the
/// caller's check, before and after.
common::async::Task<common::Result<std::optional<std::string>>> file_icon_data_url(NativeHelpersHandle helpers,
                                                                                   std::string path,
                                                                                   core::CancelHandle flag);

}  // namespace brackmoor::engine::native_helpers_unit
