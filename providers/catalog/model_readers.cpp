/*
 * Turns loosely shaped JSON from model sources into records, counts and flags, keeping no state
 * between calls. model_info_from_json is strict and stops at the first member of a wrong type,
 * while read_devin_model_list skips entries it cannot use and fails only when the list is missing,
 * too long or leaves nothing. The Ollama readers answer with nothing or false when a reply is
 * unclear. model_of_record expects the form that model_info_from_json writes, and passes over what
 * does not fit without reporting it.
 */
#include "providers/catalog/model_readers.h"

#include "common/json/record_reader.h"
#include "providers/api/json_fields.h"

#include <unordered_set>
#include <utility>

namespace brackmoor::providers {

namespace bj = boost::json;
namespace cj = common::json;

namespace model_readers_local {

// 2^53 - 1: a count up to here can become a double and come back unchanged.
constexpr std::uint64_t kLargestSafeInteger = 9'007'199'254'740'991ULL;
constexpr std::size_t kDevinListLimit = 20'000;
constexpr std::size_t kDevinIdLimit = 500;

std::string type_error(const bj::value& value, std::string_view expected) {
  return cj::invalid_type(value, expected).message;
}

// The explicit length 3 is needed because the set starts with a NUL, at which a plain literal
// would end. The limit counts bytes, not characters.
bool usable_id(std::string_view id) {
  return !id.empty() && id.size() <= kDevinIdLimit && id.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

// Accepts whole numbers from 1 up in either integer form. Zero, negatives, texts and doubles such
// as 4096.0 give nullopt.
std::optional<std::uint64_t> safe_count(const bj::value* value) {
  // An integer literal without a sign reads as int64 when it fits.
  if (value == nullptr) return std::nullopt;
  std::uint64_t number = 0;
  if (const std::int64_t* signed_form = value->if_int64()) {
    if (*signed_form < 0) return std::nullopt;
    number = static_cast<std::uint64_t>(*signed_form);
  } else if (const std::uint64_t* unsigned_form = value->if_uint64()) {
    number = *unsigned_form;
  } else {
    return std::nullopt;
  }
  if (number < 1 || number > kLargestSafeInteger) return std::nullopt;
  return number;
}

}  // namespace model_readers_local

std::expected<bj::object, std::string> model_info_from_json(const bj::value& value) {
  using namespace model_readers_local;
  if (!value.is_object()) return std::unexpected(type_error(value, "struct ModelInfo"));
  std::optional<bj::string> id;
  bj::string name;
  bj::array efforts;
  bj::value context = nullptr;
  // A record that says nothing about tools is taken to support them.
  bool tools = true;
  bj::object extra;
  for (const auto& member : value.get_object()) {
    const std::string_view key = member.key();
    const bj::value& field = member.value();
    if (key == "id") {
      if (!field.is_string()) return std::unexpected(type_error(field, "a string"));
      id = field.get_string();
    } else if (key == "name") {
      if (!field.is_string()) return std::unexpected(type_error(field, "a string"));
      name = field.get_string();
    } else if (key == "efforts") {
      if (!field.is_array()) return std::unexpected(type_error(field, "a sequence"));
      // Each element is checked before the array is copied, so one bad element at the end still
      // refuses the record.
      for (const bj::value& effort : field.get_array()) {
        if (!effort.is_string()) return std::unexpected(type_error(effort, "a string"));
      }
      efforts = field.get_array();
    } else if (key == "contextWindow") {
      if (field.is_null()) {
        context = nullptr;
      } else if (field.is_number()) {
        // Integers are widened, so 128000 and 128000.0 give the same record.
        context = field.to_number<double>();
      } else {
        return std::unexpected(type_error(field, "f64"));
      }
    } else if (key == "tools") {
      if (!field.is_bool()) return std::unexpected(type_error(field, "a boolean"));
      tools = field.get_bool();
    } else {
      extra.emplace(key, field);
    }
  }
  // Checked after the loop, so a wrong type anywhere is reported ahead of a missing id.
  if (!id) return std::unexpected(cj::missing_field("id").message);
  bj::object record;
  record.reserve(5 + extra.size());
  record.emplace("id", std::move(*id));
  record.emplace("name", std::move(name));
  record.emplace("efforts", std::move(efforts));
  record.emplace("contextWindow", std::move(context));
  record.emplace("tools", tools);
  // These keys cannot collide with the five above, since the loop sent those names to their own
  // branches.
  for (auto& member : extra) record.emplace(member.key(), std::move(member.value()));
  return record;
}

ModelInfo model_of_record(bj::object record) {
  ModelInfo model;
  if (const bj::value* id = record.if_contains("id"); id != nullptr && id->is_string()) model.id = id->get_string();
  if (const bj::value* efforts = record.if_contains("efforts"); efforts != nullptr && efforts->is_array()) {
    for (const bj::value& effort : efforts->get_array()) {
      if (effort.is_string()) model.efforts.emplace_back(effort.get_string());
    }
  }
  // Moved last, because id and efforts were read through pointers into the record.
  model.record = std::move(record);
  return model;
}

std::expected<std::vector<bj::object>, ProviderError> read_devin_model_list(const bj::value& value) {
  using namespace model_readers_local;
  const bj::array* list = value.if_array();
  if (list == nullptr) {
    // A "models" member that is not an array does not end the search; "data" is still tried.
    if (const bj::value* models = find_member(value, "models"); models != nullptr && models->is_array()) {
      list = &models->get_array();
    } else if (const bj::value* data = find_member(value, "data"); data != nullptr && data->is_array()) {
      list = &data->get_array();
    }
  }
  // A list of 20,000 passes and one of 20,001 fails, with the same error as having no list.
  if (list == nullptr || list->size() > kDevinListLimit) {
    return std::unexpected(new_provider_error(kProviderErrorProtocol, std::string(kDevinUnsupportedListText)));
  }
  std::unordered_set<std::string> taken;
  std::vector<bj::object> out;
  for (const bj::value& entry : *list) {
    std::string_view id;
    // An entry may be a bare text or an object. An "id" of another type falls through to
    // "modelId", and an entry with neither is skipped.
    if (entry.is_string()) {
      id = entry.get_string();
    } else if (const bj::value* own = find_member(entry, "id"); own != nullptr && own->is_string()) {
      id = own->get_string();
    } else if (const bj::value* other = find_member(entry, "modelId"); other != nullptr && other->is_string()) {
      id = other->get_string();
    } else {
      continue;
    }
    // The ID is checked before it is recorded, and of entries with the same ID the first one
    // stays.
    if (!usable_id(id) || !taken.emplace(id).second) continue;
    // Object entries keep their other members, while a bare text starts from an empty object.
    bj::object model = entry.is_object() ? entry.get_object() : bj::object();
    bj::value name(id);
    if (const bj::value* display = find_member(entry, "displayName"); display != nullptr && display->is_string()) {
      name = *display;
    } else if (const bj::value* plain = find_member(entry, "name"); plain != nullptr && plain->is_string()) {
      name = *plain;
    }
    // Assigned rather than emplaced, since the copied object may already hold these members; a
    // "tools" of false becomes true.
    model.insert_or_assign("id", id);
    model.insert_or_assign("name", std::move(name));
    model.insert_or_assign("tools", true);
    out.push_back(std::move(model));
  }
  // An empty list and a list of nothing but unusable entries end alike.
  if (out.empty()) return std::unexpected(new_provider_error(kProviderErrorSignIn, std::string(kDevinNoModelsText)));
  return out;
}

// Tries the length filed under the model's architecture first, then falls back to a value that the
// other length members agree on.
std::optional<std::uint64_t> ollama_context_length(const bj::value& show_reply) {
  using namespace model_readers_local;
  const bj::value* info_value = find_member(show_reply, "model_info");
  if (info_value == nullptr || !info_value->is_object()) return std::nullopt;
  const bj::object& info = info_value->get_object();
  // Used when no text names the architecture. The direct lookup then finds nothing, unless the
  // reply has a key of that very name, and the scan decides.
  std::string architecture = "undefined";
  if (const bj::value* named = info.if_contains("general.architecture"); named != nullptr && json_truthy(*named)) {
    // A truthy value that is not a text keeps the placeholder, and the family is not tried.
    if (named->is_string()) architecture = named->get_string();
  } else {
    boost::system::error_code ignored;
    const bj::value* family = show_reply.find_pointer("/details/family", ignored);
    if (family != nullptr && family->is_string()) architecture = family->get_string();
  }
  if (auto direct = safe_count(info.if_contains(architecture + ".context_length"))) return direct;
  constexpr std::string_view kSuffix = ".context_length";
  std::optional<std::uint64_t> agreed;
  for (const auto& member : info) {
    const std::string_view key = member.key();
    if (key.size() <= kSuffix.size() || !key.ends_with(kSuffix)) continue;
    // Only one-part prefixes count: "llama.context_length" does, "llama.vision.context_length"
    // does not.
    if (key.substr(0, key.size() - kSuffix.size()).find('.') != std::string_view::npos) continue;
    const auto value = safe_count(&member.value());
    if (!value) continue;
    // 8192 twice gives 8192, but 8192 and 4096 give nothing, because neither can be preferred.
    if (agreed && *agreed != *value) return std::nullopt;
    agreed = value;
  }
  return agreed;
}

// A missing or malformed list gives false, so a model is not ruled out for lack of information. An
// empty list gives true.
bool lacks_completion_capability(const bj::value& value) {
  const bj::value* capabilities = find_member(value, "capabilities");
  if (capabilities == nullptr || !capabilities->is_array()) return false;
  for (const bj::value& element : capabilities->get_array()) {
    if (element.is_string() && element.get_string() == "completion") return false;
  }
  return true;
}

// Works on bytes, so a two-byte UTF-8 character becomes two escapes: C3 A9 turns into "%C3%A9",
// and a space into "%20".
std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Plain char may be signed; without the cast a byte over 0x7F could index before the start of
    // kHex.
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                      std::string_view("!'()*-._~").find(c) != std::string_view::npos;
    if (kept) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace brackmoor::providers
