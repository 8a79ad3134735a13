/*
 * Copies the known keys of a request's arguments into a new object, key by key, and stops at the
 * first value that does not pass. sanitize_pet_control walks the key list and hands each present
 * value to checked_value, which sends the elements of a hit box array on to rebuilt_hitbox.
 * Refusal texts travel up as plain strings and become a CoreError in sanitize_pet_control.
 */
#include "pets/routes/pet_control_values.h"

#include "pets/records/pet_geometry.h"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <optional>

namespace brackmoor::pets {

namespace bj = boost::json;

namespace {

constexpr std::array<std::string_view, 4> kHitboxMembers = {"x", "y", "width", "height"};

using Checked = std::expected<bj::value, std::string>;

std::unexpected<std::string> refused(std::string_view text) { return std::unexpected(std::string(text)); }

// Any number kind, read as a double.
std::optional<double> number_of(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::double_:
      return value.get_double();
    case bj::kind::int64:
      return static_cast<double>(value.get_int64());
    case bj::kind::uint64:
      return static_cast<double>(value.get_uint64());
    default:
      return std::nullopt;
  }
}

// One hit box with exactly its four members, in their order.
std::expected<bj::object, std::string> rebuilt_hitbox(const bj::value& element) {
  const auto* box = element.if_object();
  if (box == nullptr) return refused(kInvalidPetHitboxText);
  bj::object out;
  out.reserve(kHitboxMembers.size());
  for (std::string_view name : kHitboxMembers) {
    const auto* member = box->if_contains(name);
    const std::optional<double> number = member != nullptr ? number_of(*member) : std::nullopt;
    // NaN needs the isfinite test, because it compares false with any number and would pass the
    // limit. The limit itself is refused on both sides of zero, while a zero or negative width
    // passes here.
    if (!number || !std::isfinite(*number) || std::fabs(*number) >= kCoordinateLimit) {
      return refused(kInvalidPetHitboxText);
    }
    out.emplace(name, *number);
  }
  return out;
}

// The value forwarded under `key`, or the text that refuses it.
Checked checked_value(std::string_view key, const bj::value& value) {
  const bool hitboxes = key == kPetHitboxesKey;
  // Runs before the kind tests, so a text of 4,097 bytes under "rects" is refused as too long,
  // while a shorter one there falls through to the hit boxes text below.
  if (const auto* text = value.if_string(); text != nullptr && text->size() > kPetControlTextLimit) {
    return refused(kPetValueTooLongText);
  }
  if (value.is_object()) return refused(kInvalidPetControlValueText);
  if (const auto* array = value.if_array()) {
    if (!hitboxes || array->size() > kPetControlHitboxLimit) return refused(kInvalidPetControlValueText);
    bj::array boxes;
    boxes.reserve(array->size());
    for (const auto& element : *array) {
      auto box = rebuilt_hitbox(element);
      if (!box) return std::unexpected(std::move(box.error()));
      boxes.emplace_back(std::move(*box));
    }
    return bj::value(std::move(boxes));
  }
  if (hitboxes) return refused(kInvalidPetHitboxesText);
  return value;
}

}  // namespace

common::Result<bj::object> sanitize_pet_control(const bj::value& args) {
  using common::CoreError;
  bj::object out;
  if (const auto* given = args.if_object()) {
    for (std::string_view key : kPetControlKeys) {
      const auto* value = given->if_contains(key);
      if (value == nullptr) continue;
      auto checked = checked_value(key, *value);
      if (!checked) return std::unexpected(CoreError::invalid(std::move(checked.error())));
      out.emplace(key, std::move(*checked));
    }
  }
  // Values that each pass can still be too large together: eight texts of 4,096 bytes make 32,768,
  // already over 32,000 before keys, quotes and escapes are counted.
  if (bj::serialize(out).size() > kPetControlRequestLimit) {
    return std::unexpected(CoreError::invalid(std::string(kPetControlTooLargeText)));
  }
  return out;
}

}  // namespace brackmoor::pets
