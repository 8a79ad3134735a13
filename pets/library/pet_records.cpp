/*
 * Converts the pet library's JSON texts to checked structs and back, and shapes a listed pet for
 * output. The readers treat unfit input differently: the index reader fails only when the text
 * does not parse and otherwise skips elements that do not qualify, while the manifest reader stops
 * at the first problem and returns its message. A manifest is read in two stages, member types
 * first and library rules second, and read_valid_pet_manifest joins them. No state is kept between
 * calls.
 */
#include "pets/library/pet_records.h"

#include "common/json/json.h"
#include "common/json/record_reader.h"
#include "common/text/ids.h"
#include "common/text/text.h"
#include "pets/library/pet_files.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <set>

namespace brackmoor::pets {

namespace bj = boost::json;
namespace cj = common::json;

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::unexpected<PetLibraryError> record_failure(const cj::RecordError& error) { return pet_json_error(error.message); }

}  // namespace

// The empty test must precede front(), which is undefined on an empty view. Length is in bytes,
// which equals characters for an accepted id because a non-ASCII byte fails the loop. "rex_2"
// passes; "-rex" fails on its first character and "a.b" on the dot.
bool is_valid_pet_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxPetIdLength || !is_ascii_alnum(id.front())) return false;
  for (const char c : id) {
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// Matches the folding read_pet_index applies to ids, so "Rex" and "rex" count as the same pet in
// both places.
bool same_pet_id(std::string_view a, std::string_view b) { return common::text::ascii_iequals(a, b); }

std::optional<std::string> path_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = last.rfind('.');
  // A leading dot marks a hidden name rather than an extension, and a trailing dot leaves nothing
  // after it. "a/b.tar.gz" gives "gz", while ".png", "b." and "v1.2/sheet" give nothing, the last
  // because only the part after the final slash is searched.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return std::nullopt;
  return std::string(last.substr(dot + 1));
}

std::optional<PetEntry> read_pet_entry(const bj::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* key = object->if_contains("key");
  const auto* id = object->if_contains("id");
  const auto* name = object->if_contains("displayName");
  if (key == nullptr || id == nullptr || name == nullptr || !key->is_string() || !id->is_string() ||
      !name->is_string()) {
    return std::nullopt;
  }
  PetEntry entry{std::string(key->get_string()), std::string(id->get_string()), std::string(name->get_string())};
  // These checks run on each element read from the file, so an index edited by hand cannot bring
  // in a key or id that breaks the rules. Members other than the three read above are ignored.
  if (!common::text::is_hyphenated_uuid(entry.key) || !is_valid_pet_id(entry.id) ||
      entry.display_name.size() > kMaxDisplayNameBytes) {
    return std::nullopt;
  }
  return entry;
}

PetResult<std::vector<PetEntry>> read_pet_index(std::string_view text) {
  auto parsed = cj::parse(text);
  if (!parsed) return pet_json_error(parsed.error().display());
  std::vector<PetEntry> entries;
  const auto* array = parsed->if_array();
  if (array == nullptr) return entries;
  std::set<std::string> keys;
  std::set<std::string> ids;
  for (const auto& element : *array) {
    auto entry = read_pet_entry(element);
    if (!entry) continue;
    // Both values are tested before either is recorded, so a dropped element reserves nothing.
    // With (K1, "Rex"), (K1, "Max"), (K2, "max"), the second falls to its repeated key, its id is
    // not remembered, and the third is kept.
    if (keys.contains(entry->key) || ids.contains(common::text::ascii_lowered(entry->id))) continue;
    keys.insert(entry->key);
    ids.insert(common::text::ascii_lowered(entry->id));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::string write_pet_index(std::span<const PetEntry> entries) {
  bj::array array;
  for (const auto& entry : entries) {
    bj::object object;
    object["key"] = entry.key;
    object["id"] = entry.id;
    object["displayName"] = entry.display_name;
    array.emplace_back(std::move(object));
  }
  return cj::to_pretty_string(array);
}

PetResult<PetManifest> read_pet_manifest(std::string_view text) {
  cj::ParseOptions options;
  // A repeated member name makes the whole manifest fail to parse, so it is never unclear which of
  // two values counts. The index reader parses with the default options instead.
  options.duplicates = cj::DuplicateKeys::Reject;
  auto parsed = cj::parse(text, options);
  if (!parsed) return pet_json_error(parsed.error().display());
  auto object = cj::as_record(*parsed, "struct PetManifest");
  if (!object) return record_failure(object.error());
  const bj::object& record = **object;

  PetManifest manifest;
  // Writes to out only on success, so an absent optional member leaves the struct's default in
  // place. A member that is present must be a string even when optional: a null description is a
  // type error, not an absence. The calls below run in a fixed order, which decides the error
  // reported when several members are wrong.
  auto string_field = [&](std::string_view name, std::string& out, bool required) -> PetResult<void> {
    const auto* value = record.if_contains(name);
    if (value == nullptr) {
      if (required) return record_failure(cj::missing_field(name));
      return {};
    }
    if (!value->is_string()) return record_failure(cj::invalid_type(*value, "a string"));
    out = std::string(value->get_string());
    return {};
  };
  if (auto read = string_field("id", manifest.id, true); !read) return std::unexpected(read.error());
  if (auto read = string_field("displayName", manifest.display_name, true); !read) {
    return std::unexpected(read.error());
  }
  if (auto read = string_field("description", manifest.description, false); !read) {
    return std::unexpected(read.error());
  }
  // Without this member the version stays at the struct's default of 1.
  if (const auto* version = record.if_contains("spriteVersionNumber")) {
    std::optional<std::uint64_t> number;
    // A JSON integer may be held as signed or unsigned, so both forms are accepted. A value such
    // as 2.0 is held as a double, leaves number empty and is reported as a wrong type, whereas -1
    // and 256 are reported as wrong values.
    if (version->is_uint64()) number = version->get_uint64();
    if (version->is_int64()) {
      if (version->get_int64() < 0) return record_failure(cj::invalid_value(*version, "u8"));
      number = static_cast<std::uint64_t>(version->get_int64());
    }
    if (!number) return record_failure(cj::invalid_type(*version, "u8"));
    // This bound keeps the narrowing cast below from wrapping, which would turn 257 into 1. A
    // value such as 7 still passes here and is refused later by validate_pet_manifest.
    if (*number > 255) return record_failure(cj::invalid_value(*version, "u8"));
    manifest.sprite_version_number = static_cast<std::uint8_t>(*number);
  }
  if (auto read = string_field("spritesheetPath", manifest.spritesheet_path, true); !read) {
    return std::unexpected(read.error());
  }
  return manifest;
}

// Boost.JSON objects keep insertion order, so the order of these assignments is the order of the
// members in the written text.
bj::object pet_manifest_json(const PetManifest& manifest) {
  bj::object object;
  object["id"] = manifest.id;
  object["displayName"] = manifest.display_name;
  object["description"] = manifest.description;
  object["spriteVersionNumber"] = static_cast<std::uint64_t>(manifest.sprite_version_number);
  object["spritesheetPath"] = manifest.spritesheet_path;
  return object;
}

std::string write_pet_manifest(const PetManifest& manifest) { return cj::to_pretty_string(pet_manifest_json(manifest)); }

// Applies the limits that read_pet_manifest leaves out, so a manifest built in memory can be
// checked without going through text.
PetResult<void> validate_pet_manifest(const PetManifest& manifest) {
  if (!is_valid_pet_id(manifest.id)) return pet_message(kBadPetIdText);
  if (common::text::is_blank(manifest.display_name) || manifest.display_name.size() > kMaxDisplayNameBytes) {
    return pet_message(kBadDisplayNameText);
  }
  if (manifest.description.size() > kMaxDescriptionBytes) return pet_message(kBadDescriptionText);
  // Lower-casing a copy lets "Sheet.PNG" pass while the manifest keeps its own spelling. Only the
  // name is judged here; the image's real format comes from its bytes.
  const std::string lower = common::text::ascii_lowered(manifest.spritesheet_path);
  const bool image_name = lower.ends_with(".png") || lower.ends_with(".webp");
  // An unsupported version shares its message with an unsuitable path.
  if ((manifest.sprite_version_number != 1 && manifest.sprite_version_number != 2) ||
      !is_safe_pet_path(manifest.spritesheet_path) || !image_name) {
    return pet_message(kBadSpritePathText);
  }
  return {};
}

PetResult<PetManifest> read_valid_pet_manifest(std::string_view text) {
  auto manifest = read_pet_manifest(text);
  if (!manifest) return manifest;
  if (auto valid = validate_pet_manifest(*manifest); !valid) return std::unexpected(valid.error());
  return manifest;
}

bj::object listed_pet_json(const ListedPet& pet) {
  bj::object object;
  object["key"] = pet.key;
  object["builtin"] = pet.builtin;
  object["id"] = pet.id;
  object["displayName"] = pet.display_name;
  if (pet.description) object["description"] = *pet.description;
  if (pet.sprite_version_number) object["spriteVersionNumber"] = static_cast<std::uint64_t>(*pet.sprite_version_number);
  if (pet.spritesheet_path) object["spritesheetPath"] = *pet.spritesheet_path;
  if (pet.preview) object["preview"] = *pet.preview;
  // Written only when true, so a reader has to take a missing member as false; builtin, by
  // contrast, is written either way.
  if (pet.unavailable) object["unavailable"] = true;
  return object;
}

}  // namespace brackmoor::pets
