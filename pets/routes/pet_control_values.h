// The values a pet control request may carry, checked before the request
// goes on the pet service's queue. The main window's "pets-" methods and
// the pet window's own requests pass the same checks: nine known keys in a
// fixed order, each of a small set of kinds and a bounded size, and the
// whole object bounded as JSON text.
#pragma once

#include "common/errors/core_error.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace brackmoor::pets {

/// The keys taken from a request's arguments, in the order they are
/// checked and forwarded. Every other key is dropped.
inline constexpr std::array<std::string_view, 9> kPetControlKeys = {"enabled", "selectedId", "size",   "path", "folder",
                                                                    "key",     "chatId",     "active", "rects"};
/// The key whose array is rebuilt hit box by hit box.
inline constexpr std::string_view kPetHitboxesKey = "rects";

/// The longest text value, in bytes.
inline constexpr std::size_t kPetControlTextLimit = 4'096;
/// The most hit boxes "rects" may hold.
inline constexpr std::size_t kPetControlHitboxLimit = 4;
/// The longest forwarded object, in bytes of compact JSON text.
inline constexpr std::size_t kPetControlRequestLimit = 32'000;

inline constexpr std::string_view kPetValueTooLongText = "Pet control value is too long.";
inline constexpr std::string_view kInvalidPetControlValueText = "Invalid pet control value.";
inline constexpr std::string_view kInvalidPetHitboxText = "Invalid pet hitbox.";
inline constexpr std::string_view kInvalidPetHitboxesText = "Invalid pet hitboxes.";
inline constexpr std::string_view kPetControlTooLargeText = "Pet control request is too large.";

/// The pet control values of `args` in their fixed order, checked; or the refusal's text.
///
/// Each known key present in `args` is forwarded unchanged when it holds
/// null, a boolean, a number or a text of at most kPetControlTextLimit
/// bytes; objects and arrays are refused, except "rects": an array of at
/// most kPetControlHitboxLimit hit boxes, each rebuilt as {"x", "y",
/// "width", "height"} of doubles (any number kind, finite, below 100,000 in
/// absolute value; other members dropped). The first key that fails, in
/// kPetControlKeys order, decides the text. Arguments that are not an
/// object give an empty object. The result, as Boost.JSON serializes it,
/// is at most kPetControlRequestLimit bytes. A refusal is an invalid error.
common::Result<boost::json::object> sanitize_pet_control(const boost::json::value& args);

}  // namespace brackmoor::pets
