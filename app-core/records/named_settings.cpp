/*
 * Reads single facts out of loosely shaped JSON settings, falling back to an empty result or false
 * when the shape does not fit.
 */
#include "app-core/records/named_settings.h"

#include "common/json/json.h"

#include <boost/json/object.hpp>

namespace brackmoor::core {

namespace {

// The member `key` of `setting` when `setting` is an object that has it.
const bj::value* setting_member(const bj::value& setting, std::string_view key) {
  const bj::object* object = setting.if_object();
  return object ? object->if_contains(key) : nullptr;
}

}  // namespace

std::optional<bj::value> appearance_palette(const bj::value& appearance) {
  const bj::value* palette = setting_member(appearance, "palette");
  // Presence decides, not type: a "palette" of null is returned as null, and "accent" is not
  // consulted.
  if (!palette) palette = setting_member(appearance, "accent");
  if (!palette) return std::nullopt;
  return *palette;
}

std::string native_claude_executable(const bj::value& native_claude) {
  return std::string(common::json::text_member(native_claude, "executable"));
}

bool update_auto_check(const bj::value& update_settings) {
  const bj::value* auto_check = setting_member(update_settings, "autoCheck");
  // The type test comes first because get_bool requires a boolean; a text "true" gives false.
  return auto_check && auto_check->is_bool() && auto_check->get_bool();
}

}  // namespace brackmoor::core
