/*
 * Accepts the references either as an object, looked up by key, or as an array, read by position,
 * and fills the same three slots from both. Each element goes through read_ref, so both forms
 * treat null and wrong types alike. The first error ends the read and no partly filled result is
 * returned.
 */
#include "files/saved_changes/change_refs_json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <string>

namespace brackmoor::files {

namespace change_refs_json_detail {

constexpr std::string_view kChangeRefsExpected = "struct ChangeRefs";
constexpr std::string_view kRefExpected = "a string";
constexpr std::array<std::string_view, 3> kRefKeys = {"beforeRef", "afterRef", "patchRef"};

/// One reference: text, or null for none; a missing member is passed as null.
common::json::RecordResult<std::optional<std::string>> read_ref(const boost::json::value* value) {
  // None is a successful result here, distinct from the error below, so the caller's check of the
  // result passes and the slot stays empty.
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) return std::unexpected(common::json::invalid_type(*value, kRefExpected));
  return std::string(value->get_string());
}

common::json::RecordError invalid_length(std::size_t length, std::string_view expected) {
  return {"invalid length " + std::to_string(length) + ", expected " + std::string(expected)};
}

}  // namespace change_refs_json_detail

common::json::RecordResult<ChangeRefs> change_refs_from_json(const boost::json::value& value) {
  using namespace change_refs_json_detail;
  ChangeRefs refs;
  // Slot i belongs to kRefKeys[i] and to array element i; reordering one list without the other
  // would swap references silently.
  std::array<std::optional<std::string>*, 3> slots = {&refs.before, &refs.after, &refs.patch};

  if (const boost::json::object* object = value.if_object()) {
    for (std::size_t i = 0; i < kRefKeys.size(); ++i) {
      auto ref = read_ref(object->if_contains(kRefKeys[i]));
      if (!ref) return std::unexpected(std::move(ref.error()));
      *slots[i] = std::move(*ref);
    }
    return refs;
  }
  if (const boost::json::array* array = value.if_array()) {
    // Read element by element as a sequence reader does: a bad element is
    // reported before a missing one, and surplus elements last.
    for (std::size_t i = 0; i < slots.size(); ++i) {
      // Two good elements fail at i = 2 with "invalid length 2", while an array holding just a
      // number fails on that number's type at i = 0.
      if (i >= array->size()) return std::unexpected(invalid_length(i, "struct ChangeRefs with 3 elements"));
      auto ref = read_ref(&(*array)[i]);
      if (!ref) return std::unexpected(std::move(ref.error()));
      *slots[i] = std::move(*ref);
    }
    if (array->size() > slots.size()) {
      return std::unexpected(invalid_length(array->size(), "fewer elements in array"));
    }
    return refs;
  }
  return std::unexpected(common::json::invalid_type(value, kChangeRefsExpected));
}

}  // namespace brackmoor::files
