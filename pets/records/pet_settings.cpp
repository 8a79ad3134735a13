/*
 * Converts the settings record and its saved position between JSON and structs. Reading goes from
 * the record to the position to its side and vertical, and the first error met is passed up
 * unchanged, so one bad member fails the whole record; the reader of a stored entry is where such
 * an error turns into defaults. Writing emits the record's own members in a fixed order and then
 * the unknown ones kept from the read, so they survive a read followed by a write.
 */
#include "pets/records/pet_settings.h"

#include "pets/records/pet_geometry.h"

#include <fmt/format.h>

#include <array>
#include <cmath>

namespace brackmoor::pets {

namespace bj = boost::json;
namespace cj = common::json;

namespace {

// Has to name each member that pet_settings_from_json reads: a name left out here would be kept as
// an unknown member as well. A new field also needs its index added to the extra_members call
// there, which lists the entries one by one.
constexpr std::array<std::string_view, 4> kSettingsFields = {"enabled", "selectedId", "size", "position"};

// A unit enumerator read the way its written names allow; `fallback` for
// null and the empty string.
template <class E>
cj::RecordResult<E> variant_from_json(const bj::value& value, std::string_view enum_name,
                                      const std::array<std::string_view, 2>& names, const std::array<E, 2>& variants,
                                      E fallback) {
  // names and variants are parallel arrays, so the index of the matching name picks the
  // enumerator. The comparison is exact: "Right" does not match "right".
  auto by_name = [&](std::string_view name) -> std::optional<E> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return variants[i];
    }
    return std::nullopt;
  };
  auto unknown = [&](std::string_view name) {
    return std::unexpected(
        cj::RecordError{fmt::format("unknown variant `{}`, expected `{}` or `{}`", name, names[0], names[1])});
  };
  if (value.is_null()) return fallback;
  if (const auto* text = value.if_string()) {
    const std::string_view name(text->data(), text->size());
    if (name.empty()) return fallback;
    if (auto variant = by_name(name)) return *variant;
    return unknown(name);
  }
  // The object form carries the name as its only key, as in {"left": null}. The name is checked
  // before the value, so {"up": 1} reports the unknown variant and {"left": 1} the wrong value. An
  // object with no member or several falls through to the type error below.
  if (const auto* object = value.if_object(); object != nullptr && object->size() == 1) {
    const auto& member = *object->begin();
    const std::string_view name(member.key().data(), member.key().size());
    auto variant = by_name(name);
    if (!variant) return unknown(name);
    if (!member.value().is_null()) return std::unexpected(cj::invalid_type(member.value(), "unit variant"));
    return *variant;
  }
  return std::unexpected(cj::invalid_type(value, fmt::format("enum {}", enum_name)));
}

// The kind is checked first because to_number throws for a value that is not a number. Integers
// are taken as well as floating-point values.
cj::RecordResult<double> number_member(const bj::value& value) {
  if (!value.is_number()) return std::unexpected(cj::invalid_type(value, "f64"));
  return value.to_number<double>();
}

}  // namespace

std::string_view side_name(Side side) { return side == Side::Left ? "left" : "right"; }

std::string_view vertical_name(Vertical vertical) { return vertical == Vertical::Top ? "top" : "bottom"; }

cj::RecordResult<Side> side_from_json(const bj::value& value) {
  return variant_from_json(value, "Side", {"left", "right"}, {Side::Left, Side::Right}, Side::Right);
}

cj::RecordResult<Vertical> vertical_from_json(const bj::value& value) {
  return variant_from_json(value, "Vertical", {"top", "bottom"}, {Vertical::Top, Vertical::Bottom}, Vertical::Bottom);
}

cj::RecordResult<PetPosition> pet_position_from_json(const bj::value& value) {
  PetPosition position;
  if (const auto* array = value.if_array()) {
    // This check must come before any indexing below: it guarantees elements 0 to 3, while 4 and 5
    // are tested for separately.
    if (array->size() < 4 || array->size() > 6) {
      return std::unexpected(cj::RecordError{
          fmt::format("invalid length {}, expected struct PetPosition with 4 to 6 elements", array->size())});
    }
    // The order of these pointers is the element order of the array form: x, y, width, height.
    double* numbers[] = {&position.x, &position.y, &position.width, &position.height};
    for (std::size_t i = 0; i < 4; ++i) {
      auto number = number_member((*array)[i]);
      if (!number) return std::unexpected(number.error());
      *numbers[i] = *number;
    }
    if (array->size() > 4) {
      auto side = side_from_json((*array)[4]);
      if (!side) return std::unexpected(side.error());
      position.side = *side;
    }
    if (array->size() > 5) {
      auto vertical = vertical_from_json((*array)[5]);
      if (!vertical) return std::unexpected(vertical.error());
      position.vertical = *vertical;
    }
    return position;
  }
  // Arrays have returned by now, so what gets here is an object or a kind that cannot be read.
  auto bounds = rect_from_json(value);
  if (!bounds) {
    // Say what was expected in the position's own words.
    if (!value.is_object()) return std::unexpected(cj::invalid_type(value, "struct PetPosition"));
    return std::unexpected(bounds.error());
  }
  position.x = bounds->x;
  position.y = bounds->y;
  position.width = bounds->width;
  position.height = bounds->height;
  // get_object needs an object. That holds here because rect_from_json takes only objects and
  // arrays, and arrays were handled above.
  const auto& object = value.get_object();
  if (const auto* side = object.if_contains("side")) {
    auto read = side_from_json(*side);
    if (!read) return std::unexpected(read.error());
    position.side = *read;
  }
  if (const auto* vertical = object.if_contains("vertical")) {
    auto read = vertical_from_json(*vertical);
    if (!read) return std::unexpected(read.error());
    position.vertical = *read;
  }
  return position;
}

bj::object pet_position_json(const PetPosition& position) {
  return bj::object{{"x", pet_number(position.x)},         {"y", pet_number(position.y)},
                    {"width", pet_number(position.width)}, {"height", pet_number(position.height)},
                    {"side", side_name(position.side)},    {"vertical", vertical_name(position.vertical)}};
}

PetSettings default_pet_settings() { return PetSettings{}; }

// Each member found overwrites the default already in settings, so an absent one needs no branch
// of its own. For "enabled", "selectedId" and "size" null is a wrong kind and fails the read; only
// "position" takes null, with the same meaning as absent.
cj::RecordResult<PetSettings> pet_settings_from_json(const bj::value& value) {
  auto object = cj::as_record(value, "struct PetSettings");
  if (!object) return std::unexpected(object.error());
  const bj::object& record = **object;
  PetSettings settings;
  if (const auto* enabled = record.if_contains("enabled")) {
    if (!enabled->is_bool()) return std::unexpected(cj::invalid_type(*enabled, "a boolean"));
    settings.enabled = enabled->get_bool();
  }
  if (const auto* selected = record.if_contains("selectedId")) {
    if (!selected->is_string()) return std::unexpected(cj::invalid_type(*selected, "a string"));
    settings.selected_id = std::string(selected->get_string());
  }
  if (const auto* size = record.if_contains("size")) {
    auto number = number_member(*size);
    if (!number) return std::unexpected(number.error());
    settings.size = *number;
  }
  if (const auto* position = record.if_contains("position"); position != nullptr && !position->is_null()) {
    auto read = pet_position_from_json(*position);
    if (!read) return std::unexpected(read.error());
    settings.position = *read;
  }
  settings.extra =
      cj::extra_members(record, {kSettingsFields[0], kSettingsFields[1], kSettingsFields[2], kSettingsFields[3]});
  return settings;
}

// The fallback is all or nothing: an entry with a good "enabled" but an unreadable position gives
// the full defaults, not a partial record.
PetSettings stored_pet_settings(const std::optional<bj::value>& entry) {
  if (!entry) return default_pet_settings();
  auto settings = pet_settings_from_json(*entry);
  return settings ? std::move(*settings) : default_pet_settings();
}

bj::object serialize_pet_assistant_settings(const PetSettings& settings) {
  bj::object out;
  out.reserve(kSettingsFields.size() + settings.extra.size());
  out.emplace("enabled", settings.enabled);
  out.emplace("selectedId", settings.selected_id);
  out.emplace("size", pet_number(settings.size));
  // Written even without a position, as null, so the four own members are present in each written
  // record.
  if (settings.position) {
    out.emplace("position", pet_position_json(*settings.position));
  } else {
    out.emplace("position", nullptr);
  }
  // These must come after the record's own members, both for the written order and because the
  // first member of a name wins.
  for (const auto& member : settings.extra) {
    // emplace keeps the record's own member when a kept one has its name.
    out.emplace(member.key(), member.value());
  }
  return out;
}

bool is_valid_pet_size(double size) { return std::isfinite(size) && size >= kMinPetSize && size <= kMaxPetSize; }

}  // namespace brackmoor::pets
