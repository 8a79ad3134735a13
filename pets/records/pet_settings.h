// The user's Pet Assistant settings as the settings map's "petAssistant"
// entry holds them: the record, its saved window position and placement,
// how it is read (with its defaults) and written (in its member order), and
// the texts of the settings changes.
#pragma once

#include "common/json/record_reader.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::pets {

/// The settings map's key of the record.
inline constexpr std::string_view kPetSettingsKey = "petAssistant";

/// The pet's scale is held between these.
inline constexpr double kMinPetSize = 1.0;
inline constexpr double kMaxPetSize = 2.0;

inline constexpr std::string_view kPetSizeText = "Pet size must be between 1× and 2×.";
inline constexpr std::string_view kInvalidPetSettingText = "Invalid Pet Assistant setting.";
inline constexpr std::string_view kSelectPetFirstText = "Install and select a pet first.";

/// Which side of the window the pet keeps to.
enum class Side { Left, Right };
/// Which edge of the window the pet keeps to.
enum class Vertical { Top, Bottom };

/// "left" or "right".
std::string_view side_name(Side side);
/// "top" or "bottom".
std::string_view vertical_name(Vertical vertical);

/// One of the two names exactly, or {"<name>": null}. Null and the empty
/// string, which the settings check lets through, read as the default
/// (right); any other text is an unknown variant and other kinds fail.
common::json::RecordResult<Side> side_from_json(const boost::json::value& value);
/// As side_from_json, for "top" and "bottom" (default bottom).
common::json::RecordResult<Vertical> vertical_from_json(const boost::json::value& value);

/// The saved window place: its bounds and the corner the pet keeps to.
struct PetPosition {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  Side side = Side::Right;
  Vertical vertical = Vertical::Bottom;
  friend bool operator==(const PetPosition&, const PetPosition&) = default;
};

/// {"x", "y", "width", "height"} (all required numbers) with optional "side"
/// and "vertical", or an array of the four numbers optionally followed by
/// side and vertical. Unknown members are ignored.
common::json::RecordResult<PetPosition> pet_position_from_json(const boost::json::value& value);
/// {"x", "y", "width", "height", "side", "vertical"}, integral numbers as integers.
boost::json::object pet_position_json(const PetPosition& position);

struct PetSettings {
  bool enabled = false;
  std::string selected_id;  ///< the selected pet's key; empty when none is selected
  double size = 1.0;
  std::optional<PetPosition> position;
  /// Members the record does not know, kept and written back after its own.
  boost::json::object extra;
  friend bool operator==(const PetSettings&, const PetSettings&) = default;
};

/// Off, no pet selected, size 1, no position, nothing extra.
PetSettings default_pet_settings();

/// The record from an object: "enabled" a bool, "selectedId" a string,
/// "size" a number, "position" null or a position; absent members take the
/// defaults, others go to extra. A member of another kind, or a position
/// that does not read, fails the whole read. Neither the size's range nor
/// the key's form is checked here.
common::json::RecordResult<PetSettings> pet_settings_from_json(const boost::json::value& value);
/// The stored entry as the pets use it: the defaults when it is absent or
/// does not read.
PetSettings stored_pet_settings(const std::optional<boost::json::value>& entry);
/// "enabled", "selectedId", "size", "position" (null without one), then the
/// extra members (one named like a field of the record is left out).
boost::json::object serialize_pet_assistant_settings(const PetSettings& settings);

/// A finite size within kMinPetSize..kMaxPetSize.
bool is_valid_pet_size(double size);

}  // namespace brackmoor::pets
