/*
 * Holds the table of application settings, pairing each with a function that makes its default and
 * one that checks a candidate value, along with the validators behind those checks. Callers get
 * the table as a span or look up one row by name, then call the row's functions. The checks answer
 * only yes or no and leave the value unchanged. Context layers and base URLs also have functions
 * that return a converted result or a CoreError, and the checks for layers and origins reuse them.
 * The table is constant and there is no mutable state.
 */
#include "app-core/store/settings_registry.h"

#include "common/text/text.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace brackmoor::core {
namespace {

namespace text = common::text;

// Default makers ---------------------------------------------------------------

bj::value make_false() { return false; }
// The table stores makers rather than JSON values, so it can be a compile-time constant and a
// caller gets a fresh value from each call.
bj::value make_true() { return true; }
bj::value make_empty_text() { return bj::string(); }
bj::value make_empty_array() { return bj::array(); }
bj::value make_null() { return nullptr; }
bj::value make_one() { return 1; }
bj::value make_two() { return 2; }
bj::value make_five() { return 5; }
bj::value make_thirty() { return 30; }
bj::value make_seventy() { return 70; }
bj::value make_hundred() { return 100; }
bj::value make_user_name() { return "You"; }
bj::value make_assistant_name() { return "Assistant"; }
bj::value make_palette() { return "brackmoor"; }
// Built from a default-constructed ContextLayers, so the defaults live in that type and the JSON
// follows them.
bj::value make_context_layers() { return context_layers_json(ContextLayers{}); }
// Both members have to be present, because is_git_identity refuses an object that lacks either.
// Their empty texts pass, since only upper limits are checked.
bj::value make_git_identity() { return bj::object{{"name", ""}, {"email", ""}}; }

// Checks -------------------------------------------------------------------------

bool is_text_at_most(const bj::value& value, std::size_t limit) {
  // The kind has to be tested first: get_string has undefined behaviour on a value that is not a
  // string.
  if (!value.is_string()) return false;
  const bj::string& s = value.get_string();
  // The limit, which is inclusive, is compared with what count_scalars returns, not with the size
  // in bytes.
  return text::count_scalars(std::string_view(s.data(), s.size())) <= limit;
}

bool is_name_at_most(const bj::value& value, std::size_t limit) {
  // This also establishes that the value is a string, which the get_string below relies on. Unlike
  // plain text, a name must not be blank.
  if (!is_text_at_most(value, limit)) return false;
  const bj::string& s = value.get_string();
  return !text::is_blank(std::string_view(s.data(), s.size()));
}

bool is_any_array(const bj::value& value) { return value.is_array(); }
// Table rows call a check with the value alone, so wrappers like this one bind the limit.
bool is_text_4096(const bj::value& value) { return is_text_at_most(value, 4096); }
bool is_name_80(const bj::value& value) { return is_name_at_most(value, 80); }
bool is_text_64000(const bj::value& value) { return is_text_at_most(value, 64000); }

// Null is the default and stands for no selection. Otherwise both ids are required, and further
// members of the object are ignored.
bool is_global_selection(const bj::value& value) {
  if (value.is_null()) return true;
  const bj::object* object = value.if_object();
  if (!object) return false;
  const bj::value* provider = object->if_contains("providerId");
  const bj::value* model = object->if_contains("modelId");
  // if_contains returns null for a missing key, so both pointers are tested before they are
  // dereferenced.
  return provider && model && is_name_at_most(*provider, 200) && is_name_at_most(*model, 200);
}

bool is_context_layers(const bj::value& value) { return validate_context_layers(value).has_value(); }
bool is_compact_percent(const bj::value& value) { return is_integer_between(value, 30, 90); }

// Only the outer shape is checked: an array with at most 32 entries, whatever they contain.
bool is_mcp_servers(const bj::value& value) { return value.is_array() && value.get_array().size() <= 32; }

bool is_specifics(const bj::value& value) {
  const bj::array* entries = value.if_array();
  if (!entries) return false;
  // all_of is true for an empty array, which lets the default pass. One entry with a missing id, a
  // text over 4000 or a scope other than the two exact words refuses the whole list.
  return std::ranges::all_of(*entries, [](const bj::value& entry) {
    const bj::object* object = entry.if_object();
    if (!object) return false;
    const bj::value* id = object->if_contains("id");
    const bj::value* body = object->if_contains("text");
    const bj::value* scope = object->if_contains("scope");
    return id && id->is_string() && body && is_text_at_most(*body, 4000) && scope && scope->is_string() &&
           (scope->get_string() == "project" || scope->get_string() == "global");
  });
}

bool is_collapsed_projects(const bj::value& value) {
  const bj::array* ids = value.if_array();
  // The length is compared first, so a list of more than 1000 ids is refused without walking
  // through it.
  return ids && ids->size() <= 1000 &&
         std::ranges::all_of(*ids, [](const bj::value& id) { return is_text_at_most(id, 100); });
}

bool is_tool_call_limit(const bj::value& value) { return is_integer_between(value, 10, 1000); }
bool is_subagent_limit(const bj::value& value) { return is_integer_between(value, 1, 8); }

// The comparison is exact, including case. A new palette has to be added here, and the text
// returned by make_palette has to stay in this list.
bool is_palette(const bj::value& value) {
  if (!value.is_string()) return false;
  const bj::string& s = value.get_string();
  return s == "kin" || s == "zune" || s == "brackmoor";
}

bool is_ui_scale(const bj::value& value) { return is_integer_between(value, 80, 150); }
bool is_chat_scale(const bj::value& value) { return is_integer_between(value, 80, 175); }
bool is_pause_percent(const bj::value& value) { return is_integer_between(value, 1, 20); }
// The upper bound is 2 to the power of 63 because the comparison is made in double. The largest
// signed 64-bit integer, 9223372036854775807, rounds up to exactly this number and would otherwise
// be refused.
bool is_cutoff_revision(const bj::value& value) { return is_integer_between(value, 2, 9223372036854775808.0); }

// Entries are tested, not rewritten, so an accepted origin keeps the spelling it was given. An
// empty list passes.
bool is_allowed_origins(const bj::value& value) {
  const bj::array* origins = value.if_array();
  return origins && std::ranges::all_of(*origins, [](const bj::value& origin) {
           return origin.is_string() &&
                  is_exact_http_origin(std::string_view(origin.get_string().data(), origin.get_string().size()));
         });
}

bool is_git_providers(const bj::value& value) { return value.is_array() && value.get_array().size() <= 16; }

bool is_git_identity(const bj::value& value) {
  const bj::object* object = value.if_object();
  if (!object) return false;
  const bj::value* name = object->if_contains("name");
  const bj::value* email = object->if_contains("email");
  return name && email && is_text_at_most(*name, 100) && is_text_at_most(*email, 254);
}

// Fractions are allowed here, unlike in the scale settings: 1, 1.5 and 2 pass, 2.1 does not.
bool is_pet_size(const bj::value& value) {
  if (!value.is_number()) return false;
  const double size = value.to_number<double>();
  return std::isfinite(size) && size >= 1 && size <= 2;
}

bool is_pet_id(const bj::value& value) {
  if (!value.is_string()) return false;
  const bj::string& s = value.get_string();
  // The empty text is the default and means no id. Otherwise the length must be 36 and the
  // characters digits, lower-case a to f or hyphens; an upper-case letter is refused.
  if (s.empty()) return true;
  return s.size() == 36 && std::ranges::all_of(s, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
         });
}

// Takes a pointer so that the result of if_contains can be passed straight in, with a missing key
// refused. Whole numbers strictly inside the bound pass: 99999 and 12.0 do, 100000 and 12.5 do
// not.
bool is_pet_coordinate(const bj::value* value) {
  if (!value || !value->is_number()) return false;
  const double v = value->to_number<double>();
  return std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 100000;
}

// A missing member counts like null and passes, which makes the member optional. A value of
// another kind is refused.
bool is_one_of_or_null(const bj::value* value, std::initializer_list<std::string_view> texts) {
  if (!value || value->is_null()) return true;
  if (!value->is_string()) return false;
  const std::string_view s(value->get_string().data(), value->get_string().size());
  return std::ranges::find(texts, s) != texts.end();
}

bool is_pet_position(const bj::value& value) {
  if (value.is_null()) return true;
  const bj::object* object = value.if_object();
  // The coordinates are required and the two edge words are optional. Null as a whole, the
  // default, was accepted above.
  return object && is_pet_coordinate(object->if_contains("x")) && is_pet_coordinate(object->if_contains("y")) &&
         is_one_of_or_null(object->if_contains("side"), {"", "left", "right"}) &&
         is_one_of_or_null(object->if_contains("vertical"), {"", "top", "bottom"});
}

// The row count is written out: an extra row does not compile until it is raised, while removing a
// row without lowering it leaves an empty last entry that find_setting and the span would still
// visit. The two texts of a row may differ, as in "context.compactAtPercent" and
// "contextSettings.threshold". A default should pass the check in its own row; 70, for instance,
// lies within 30 to 90.
constexpr std::array<SettingDescriptor, 40> kRegistry{{
    {"setup.complete", "setupComplete", make_false, is_json_bool},
    {"user.name", "user.name", make_user_name, is_name_80},
    {"user.avatar", "user.avatar", make_empty_text, is_avatar_value},
    {"assistant.name", "assistant.name", make_assistant_name, is_name_80},
    {"assistant.bio", "assistant.bio", make_empty_text, is_text_64000},
    {"assistant.avatar", "assistant.avatar", make_empty_text, is_avatar_value},
    {"nativeClaude.enabled", "nativeClaude.enabled", make_false, is_json_bool},
    {"nativeClaude.executable", "nativeClaude.executable", make_empty_text, is_text_4096},
    {"updates.autoCheck", "updateSettings.autoCheck", make_true, is_json_bool},
    {"providers.connections", "providers", make_empty_array, is_any_array},
    {"models.globalSelection", "selection", make_null, is_global_selection},
    {"context.layers", "contextLayers", make_context_layers, is_context_layers},
    {"context.autoCompact", "contextSettings.autoCompact", make_true, is_json_bool},
    {"context.compactAtPercent", "contextSettings.threshold", make_seventy, is_compact_percent},
    {"context.retrieveOriginals", "contextSettings.retrieval", make_true, is_json_bool},
    {"mcp.servers", "mcpServers", make_empty_array, is_mcp_servers},
    {"memory.specifics", "specifics", make_empty_array, is_specifics},
    {"sidebar.skillsExpanded", "sidebar.skillsExpanded", make_true, is_json_bool},
    {"sidebar.projectsExpanded", "sidebar.projectsExpanded", make_true, is_json_bool},
    {"sidebar.collapsedProjects", "sidebar.collapsedProjects", make_empty_array, is_collapsed_projects},
    {"execution.maxToolCallsBetweenUpdates", "execution.maxToolCallsBetweenUpdates", make_thirty, is_tool_call_limit},
    {"execution.detectLoops", "execution.detectLoops", make_true, is_json_bool},
    {"subagents.enabled", "subagents.enabled", make_false, is_json_bool},
    {"subagents.maxConcurrent", "subagents.maxConcurrent", make_two, is_subagent_limit},
    {"appearance.palette", "appearance.palette", make_palette, is_palette},
    {"appearance.uiScale", "appearance.uiScale", make_hundred, is_ui_scale},
    {"appearance.chatScale", "appearance.chatScale", make_hundred, is_chat_scale},
    {"appearance.animatedStars", "appearance.animatedStars", make_true, is_json_bool},
    {"usageLimits.pauseAtPercent", "usageLimits.pauseAtPercent", make_five, is_pause_percent},
    {"usageLimits.smartAutoComplete", "usageLimits.smartAutoComplete", make_false, is_json_bool},
    {"usageLimits.cutoffDefaultRevision", "usageLimits.cutoffDefaultRevision", make_two, is_cutoff_revision},
    {"browser.executable", "browser.executable", make_empty_text, is_text_4096},
    {"browser.allowedOrigins", "browser.allowedOrigins", make_empty_array, is_allowed_origins},
    {"git.enabled", "git.enabled", make_false, is_json_bool},
    {"git.providers", "git.providers", make_empty_array, is_git_providers},
    {"git.identity", "git.identity", make_git_identity, is_git_identity},
    {"petAssistant.enabled", "petAssistant.enabled", make_false, is_json_bool},
    {"petAssistant.size", "petAssistant.size", make_one, is_pet_size},
    {"petAssistant.selectedId", "petAssistant.selectedId", make_empty_text, is_pet_id},
    {"petAssistant.position", "petAssistant.position", make_null, is_pet_position},
}};

// A non-negative JSON integer written without fraction or exponent that fits
// a signed 64-bit integer.
std::optional<std::uint64_t> layer_number(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  if (!value) return std::nullopt;
  // The stored kind decides, not just the numeric value: 500 is accepted, while 500.0 is held as a
  // double and falls through to the end. is_integer_between is looser and would take both.
  if (value->is_int64()) {
    if (value->get_int64() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value->get_int64());
  }
  // Needed for values built in code: context_layers_json writes its unsigned fields as uint64, so
  // without this branch the default layers would fail their own check.
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) return value->get_uint64();
  return std::nullopt;
}

}  // namespace

// The span refers to the constant table, so it stays valid for the whole run and owns nothing.
std::span<const SettingDescriptor> setting_registry() { return kRegistry; }

// Compares names exactly, row by row. The pointer refers into the constant table and must not be
// freed; an unknown name gives null.
const SettingDescriptor* find_setting(std::string_view name) {
  for (const SettingDescriptor& entry : kRegistry)
    if (entry.name == name) return &entry;
  return nullptr;
}

std::expected<ContextLayers, common::CoreError> validate_context_layers(const bj::value& value) {
  // One message serves for whichever rule is broken, so the caller does not learn which member was
  // at fault.
  const auto fail = [] { return std::unexpected(common::CoreError::invalid(std::string(kContextLayersText))); };
  const bj::object* object = value.if_object();
  if (!object) return fail();
  ContextLayers layers;
  // The two arrays are paired by index, so their order has to match. Swapping entries in only one
  // of them would store a cap in the wrong field without an error.
  std::uint64_t* caps[] = {&layers.bio, &layers.global, &layers.project, &layers.skills};
  const std::string_view cap_keys[] = {"bio", "global", "project", "skills"};
  for (std::size_t i = 0; i < 4; ++i) {
    auto number = layer_number(*object, cap_keys[i]);
    // Both ends are accepted, so 128 and 16000 pass. The four caps are independent of each other
    // and have no common total.
    if (!number || *number < 128 || *number > 16000) return fail();
    *caps[i] = *number;
  }
  auto history = layer_number(*object, "history");
  if (!history || *history > 100) return fail();
  auto chat = layer_number(*object, "chat");
  if (!chat || *chat > 100) return fail();
  auto tools = layer_number(*object, "tools");
  if (!tools || *tools < 20 || *tools > 100) return fail();
  // The three shares must make exactly 100: 20, 50 and 30 pass, while 20, 60 and 30 make 110 and
  // fail. With chat at least 40 and tools at least 20, history can be at most 40 in practice. Each
  // share was limited to 100 above, so the sum cannot overflow.
  if (*chat < 40 || *history + *chat + *tools != 100) return fail();
  layers.history = *history;
  layers.chat = *chat;
  layers.tools = *tools;
  return layers;
}

// Writes the same seven keys that validate_context_layers reads, so the output can be fed back to
// it. Converting a checked value this way drops members outside those seven.
bj::object context_layers_json(const ContextLayers& layers) {
  return bj::object{{"bio", layers.bio},         {"global", layers.global}, {"project", layers.project},
                    {"skills", layers.skills},   {"history", layers.history}, {"chat", layers.chat},
                    {"tools", layers.tools}};
}

std::expected<std::string, common::CoreError> normalize_base_url(std::string_view url, std::string_view mode) {
  const auto fail = [] { return std::unexpected(common::CoreError::invalid(std::string(kBaseUrlText))); };
  const std::string_view trimmed = text::trim(url);
  // Used to recognise the scheme in any letter case and later to supply the scheme and host of the
  // result. Offsets found in trimmed are applied to it, which relies on both having the same
  // length.
  const std::string lower = text::ascii_lowered(trimmed);
  std::size_t scheme_length = 0;
  if (lower.starts_with("http://")) {
    scheme_length = 7;
  } else if (lower.starts_with("https://")) {
    scheme_length = 8;
  } else {
    return fail();
  }
  // Without a slash after the scheme, find returns npos and min turns that into the end of the
  // text, so the authority takes the whole rest.
  const std::size_t authority_end = std::min(trimmed.find('/', scheme_length), trimmed.size());
  const std::string_view authority = trimmed.substr(scheme_length, authority_end - scheme_length);
  // The at sign is refused only before the first slash, so user details in front of the host fail
  // while a path may contain one.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return fail();
  if (trimmed.find_first_of("?#") != std::string_view::npos) return fail();
  if (text::contains_whitespace(trimmed)) return fail();
  // Comes after the shape checks, so a malformed address reports the general message even in cloud
  // mode. A scheme length of 8 means https; other modes accept both schemes.
  if (mode == "cloud" && scheme_length != 8) {
    return std::unexpected(common::CoreError::invalid(std::string(kCloudHttpsText)));
  }
  // Only the scheme and authority are taken in lower case, and the path keeps its spelling. HOST
  // with the path /Api/ becomes host/Api once the closing slashes are removed. The authority is
  // not empty, so that removal stops before the slashes of the scheme.
  std::string result = lower.substr(0, authority_end);
  result += authority_end < trimmed.size() ? trimmed.substr(authority_end) : std::string_view("/");
  while (!result.empty() && result.back() == '/') result.pop_back();
  return result;
}

bool is_exact_http_origin(std::string_view text) {
  // Passing "local" lets plain http through as well, since only "cloud" insists on https.
  auto normalized = normalize_base_url(text, "local");
  if (!normalized) return false;
  // The scheme contributes two slashes and closing ones are already gone, so a third means there
  // is a path.
  if (std::ranges::count(*normalized, '/') != 2) return false;
  if (text.find_first_of("?#") != std::string_view::npos) return false;
  std::string_view stripped = text;
  while (!stripped.empty() && stripped.back() == '/') stripped.remove_suffix(1);
  // The same count on the text as given, with only its closing slashes removed. A slash followed
  // by a space normalises to two slashes but still has three here, so it is refused.
  return std::ranges::count(stripped, '/') == 2;
}

bool is_json_bool(const bj::value& value) { return value.is_bool(); }

// Works in double and includes both bounds, so 70 and 70.0 pass for 30 to 90 while 70.5 fails.
// Text holding digits is not a number and is refused.
bool is_integer_between(const bj::value& value, double low, double high) {
  if (!value.is_number()) return false;
  const double number = value.to_number<double>();
  return std::isfinite(number) && std::trunc(number) == number && number >= low && number <= high;
}

bool is_avatar_value(const bj::value& value) {
  if (!value.is_string()) return false;
  const bj::string& s = value.get_string();
  // Empty is the default and means no avatar. Otherwise the exact prefix is required, and the
  // limit of 300000 includes it; the data after the prefix is not decoded here.
  if (s.empty()) return true;
  const std::string_view view(s.data(), s.size());
  return view.starts_with("data:image/png;base64,") && text::count_scalars(view) <= 300000;
}

}  // namespace brackmoor::core
