/*
 * Turns loosely typed JSON into checked values for the mutation operations. Reading goes through
 * member_of and text_member_of, which give null or empty text for a missing or wrongly typed
 * member, so callers need not test the shape first. Checks that can refuse a request answer
 * Invalid with a sentence to show, while the find functions answer a null pointer. Returned
 * pointers and references lead into the caller's own data and hold only while that data stays in
 * place.
 */
#include "app-core/mutate_base/helpers.h"

#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "common/text/time.h"

#include <fmt/format.h>

namespace brackmoor::core {

namespace {

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. The two
// bytes C3 A9 count as 1. The text is not checked for being valid UTF-8.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char byte : text) {
    if ((byte & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

Result<std::string> required_text(const bj::value* member, std::string_view label, std::size_t max) {
  if (member && member->is_string()) {
    std::string_view trimmed = common::text::trim(member->get_string());
    const std::size_t count = scalar_count(trimmed);
    // The limit applies to characters after trimming, so "  Ada  " passes a maximum of 3, and the
    // caller gets the trimmed text.
    if (count > 0 && count <= max) return std::string(trimmed);
  }
  return std::unexpected(CoreError::invalid(fmt::format("{} is required (maximum {} characters).", label, max)));
}

std::string format_timestamp(std::int64_t millis) { return common::text::format_rfc3339_ms(millis); }

std::string now_timestamp() { return format_timestamp(now_millis()); }

std::string json_string_or(const std::optional<std::string>& text, std::string_view fallback) {
  return text ? *text : std::string(fallback);
}

// The Result tells whether the value was acceptable, and the optional inside it whether a
// selection was made. An empty optional is therefore a success, not a refusal.
Result<std::optional<Selection>> resolve_selection(const WorkspaceState& workspace, const bj::value& value) {
  if (value.is_null()) return std::optional<Selection>();
  const bj::value& provider_id = member_of(value, "providerId");
  const bj::value& model_id = member_of(value, "modelId");
  const Provider* provider = nullptr;
  const ModelInfo* model = nullptr;
  // The types are tested first because text_member_of would turn a number into empty text and
  // search for that.
  if (provider_id.is_string() && model_id.is_string()) {
    for (const auto& candidate : workspace.providers) {
      if (candidate.id == provider_id.get_string()) {
        provider = &candidate;
        break;
      }
    }
    if (provider) model = find_provider_model(*provider, std::string_view(model_id.get_string()));
  }
  // A missing provider leaves the model null too, so this one test covers both, and provider is
  // set from here on.
  if (!model) return std::unexpected(CoreError::invalid("Choose a configured provider and model."));
  std::string effort = text_member_of(value, "effort");
  // Empty effort text counts as not given. A model that lists no efforts refuses any other text.
  if (!effort.empty() && std::find(model->efforts.begin(), model->efforts.end(), effort) == model->efforts.end()) {
    return std::unexpected(CoreError::invalid("This effort is not supported by the selected model."));
  }
  return std::optional<Selection>(Selection{provider->id, model->id, std::move(effort)});
}

Result<std::string> parse_access_level(const bj::value& value) {
  if (value.is_string()) {
    const std::string_view text = value.get_string();
    if (text == "read" || text == "ask" || text == "workspace" || text == "full") return std::string(text);
  }
  return std::unexpected(CoreError::invalid("Invalid access level."));
}

std::string format_thousands(std::uint64_t value) { return common::text::group_thousands(value); }

void clear_quota_pauses(AppCore& core, const std::vector<std::string>& chat_ids) {
  // All the ids are handled in one step on the workspace, and an id without a chat is skipped.
  with_workspace(core, [&](WorkspaceState& workspace) {
    for (const auto& id : chat_ids) {
      if (Chat* chat = find_chat(workspace, id)) chat->quota_pause.reset();
    }
  });
}

const Provider* find_value_provider(const std::vector<Provider>& providers, const bj::value& value) {
  // A missing id is searched for as empty text. Callers that must tell the two apart test the
  // member's type first, as resolve_role_choice does.
  const std::string id = text_member_of(value, "providerId");
  for (const auto& provider : providers) {
    if (provider.id == id) return &provider;
  }
  return nullptr;
}

const ModelInfo* find_value_model(const Provider* provider, const bj::value& value) {
  // Accepting null lets the result of find_value_provider be passed straight in.
  if (!provider) return nullptr;
  return find_provider_model(*provider, text_member_of(value, "modelId"));
}

std::optional<std::string> settings_executable(const bj::value* settings) {
  if (!settings || !settings->is_object()) return std::nullopt;
  const auto* executable = settings->get_object().if_contains("executable");
  if (!executable || !executable->is_string()) return std::nullopt;
  return std::string(executable->get_string());
}

const bj::value& member_of(const bj::value& value, std::string_view key) {
  // One lasting null serves every miss, so the returned reference stays valid even when there is
  // no member. A member that is found lives in the value, which must outlive the reference.
  static const bj::value null;
  const bj::object* object = value.if_object();
  const bj::value* member = object ? object->if_contains(key) : nullptr;
  return member ? *member : null;
}

std::string text_member_of(const bj::value& value, std::string_view key) {
  return std::string(common::json::text_member(value, key));
}

}  // namespace brackmoor::core
