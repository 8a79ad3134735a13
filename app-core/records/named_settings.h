// What single entries of the workspace's named settings ("settings", name →
// value) say, read from a copy of one entry. They sit beside the records
// until the unit that reads the setting holds them. An absent setting
// is passed as null and reads as every other shape that does not fit.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace brackmoor::core {

namespace bj = boost::json;

/// The "appearance" setting's "palette" when present (of any type), else its "accent".
std::optional<bj::value> appearance_palette(const bj::value& appearance);
/// The "nativeClaude" setting's "executable" when it is a text, else empty.
std::string native_claude_executable(const bj::value& native_claude);
/// The "updateSettings" setting's "autoCheck" when it is a boolean, else false.
bool update_auto_check(const bj::value& update_settings);

}  // namespace brackmoor::core
