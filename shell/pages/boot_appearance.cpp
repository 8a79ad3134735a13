#include "shell/pages/boot_appearance.h"

#include <boost/json/value.hpp>

#include <expected>
#include <limits>
#include <string_view>
#include <variant>

#include "common/json/json.h"
#include "common/os/files.h"

namespace brackmoor::shell {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

/// What a file says of the appearance, before normalising.
struct SavedAppearance {
  std::optional<std::string> palette;
  std::optional<bool> animated_stars;
  std::optional<std::uint32_t> ui_scale;
  std::optional<std::uint32_t> chat_scale;
};

/// A member that may be absent or null, or else must be of its kind; a value
/// of another kind makes the whole file unreadable.
template <class T>
using Field = std::expected<std::optional<T>, std::monostate>;

Field<std::string> read_text(const bj::value* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) return std::unexpected(std::monostate{});
  return std::string(value->get_string());
}

Field<bool> read_flag(const bj::value* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_bool()) return std::unexpected(std::monostate{});
  return value->get_bool();
}

/// A whole number 0–4,294,967,295 written without fraction or exponent.
Field<std::uint32_t> read_scale(const bj::value* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  const std::optional<std::uint64_t> number = common::json::as_u64_id(value);
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(std::monostate{});
  return static_cast<std::uint32_t>(*number);
}

/// The one JSON object a saved file holds, or none when the file is not a
/// regular file, too large, not one JSON value, or names a key twice in one
/// object.
std::optional<bj::object> read_saved_object(const fs::path& path) {
  auto text = common::os::read_bounded_file(path, kAppearanceFileLimit);
  if (!text) return std::nullopt;
  common::json::ParseOptions options;
  options.duplicates = common::json::DuplicateKeys::Reject;
  auto value = common::json::parse(*text, options);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(value->get_object());
}

/// settings.json's "values", as far as they hold the appearance.
std::optional<SavedAppearance> read_settings(const fs::path& path) {
  const std::optional<bj::object> settings = read_saved_object(path);
  if (!settings) return std::nullopt;
  const bj::value* values_member = settings->if_contains("values");
  if (values_member == nullptr || !values_member->is_object()) return std::nullopt;
  const bj::object& values = values_member->get_object();
  const auto palette = read_text(values.if_contains("appearance.palette"));
  const auto stars = read_flag(values.if_contains("appearance.animatedStars"));
  const auto ui_scale = read_scale(values.if_contains("appearance.uiScale"));
  const auto chat_scale = read_scale(values.if_contains("appearance.chatScale"));
  if (!palette || !stars || !ui_scale || !chat_scale) return std::nullopt;
  return SavedAppearance{*palette, *stars, *ui_scale, *chat_scale};
}

/// workspace.json's "appearance"; an absent one is the empty palette.
std::optional<SavedAppearance> read_workspace(const fs::path& path) {
  const std::optional<bj::object> workspace = read_saved_object(path);
  if (!workspace) return std::nullopt;
  const bj::value* member = workspace->if_contains("appearance");
  if (member == nullptr) return SavedAppearance{std::string(), {}, {}, {}};
  if (!member->is_object()) return std::nullopt;
  const bj::object& appearance = member->get_object();
  // Here the palette is text whenever it is present: null is of the wrong kind.
  const bj::value* palette_member = appearance.if_contains("palette");
  if (palette_member != nullptr && !palette_member->is_string()) return std::nullopt;
  const auto palette = read_text(palette_member);
  const auto stars = read_flag(appearance.if_contains("animatedStars"));
  const auto ui_scale = read_scale(appearance.if_contains("uiScale"));
  const auto chat_scale = read_scale(appearance.if_contains("chatScale"));
  if (!palette || !stars || !ui_scale || !chat_scale) return std::nullopt;
  return SavedAppearance{palette->value_or(std::string()), *stars, *ui_scale, *chat_scale};
}

/// A save under way or interrupted: settings.json is not to be trusted.
bool save_in_progress(const fs::path& data_folder) {
  auto kind = common::os::entry_kind(data_folder / "persist-intent.json");
  return !kind || *kind != common::os::EntryKind::Missing;
}

std::optional<std::uint32_t> scale_in_range(std::optional<std::uint32_t> scale) {
  if (scale && *scale >= 70 && *scale <= 140) return scale;
  return std::nullopt;
}

Appearance normalise(const SavedAppearance& saved) {
  Appearance appearance;
  const std::string palette = saved.palette.value_or(std::string());
  if (palette == "brackmoor" || palette == "zune" || palette == "kin") appearance.palette = palette;
  appearance.animated_stars = saved.animated_stars;
  appearance.ui_scale = scale_in_range(saved.ui_scale);
  appearance.chat_scale = scale_in_range(saved.chat_scale);
  return appearance;
}

}  // namespace

Appearance read_boot_appearance(const fs::path& data_folder) {
  if (!save_in_progress(data_folder)) {
    const std::optional<SavedAppearance> settings = read_settings(data_folder / "settings.json");
    if (settings && settings->palette) return normalise(*settings);
  }
  if (const std::optional<SavedAppearance> workspace = read_workspace(data_folder / "workspace.json")) {
    return normalise(*workspace);
  }
  return normalise(SavedAppearance{});
}

std::string appearance_json(const Appearance& appearance) {
  const auto scale = [](std::optional<std::uint32_t> value) -> bj::value {
    return value ? bj::value(*value) : bj::value(nullptr);
  };
  bj::object object;
  object["animatedStars"] = appearance.animated_stars ? bj::value(*appearance.animated_stars) : bj::value(nullptr);
  object["chatScale"] = scale(appearance.chat_scale);
  object["palette"] = appearance.palette;
  object["uiScale"] = scale(appearance.ui_scale);
  return common::json::to_string(object);
}

}  // namespace brackmoor::shell
