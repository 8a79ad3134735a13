/*
 * Turns the model list that Claude Code announces into records with unique ids.
 * query_claude_models runs claude_model_list_request inside a private control session; that
 * request sends "initialize" and passes the answer's list to build_claude_models. The builder does
 * no input or output: it validates each entry, merges entries that resolve to the same model, and
 * takes the label and effort levels from the local helpers. Errors travel back as values through
 * each step.
 */
#include "providers/claude/claude_models.h"

#include "common/text/text.h"
#include "providers/claude/claude_control.h"
#include "providers/claude/claude_records.h"
#include "providers/native/cli_process.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

namespace brackmoor::providers {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::Task;

namespace claude_models_local {

constexpr std::size_t kExaminedLimit = 100;
constexpr std::size_t kNameLimit = 300;
constexpr std::size_t kFallbackNameLimit = 120;
constexpr std::size_t kDescriptionLimit = 1000;
constexpr std::string_view kMiddleDot = "\xC2\xB7";

bool is_true(const bj::object& element, std::string_view key) {
  const bj::value* value = element.if_contains(key);
  return value != nullptr && value->is_bool() && value->get_bool();
}

// Missing, non-string and empty values all give an empty view, so callers can chain fallbacks with
// one test. The view points into `element` and must not outlive it.
std::string_view non_empty_text(const bj::object& element, std::string_view key) {
  const bj::value* value = element.if_contains(key);
  return value != nullptr && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

/// `text` without Unicode white space at its end.
std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so that a whole
    // character is tested and removed, not part of one.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::string_view last = text.substr(start);
    char32_t code = 0;
    const auto lead = static_cast<unsigned char>(last[0]);
    if (lead < 0x80) {
      code = lead;
    } else if (last.size() >= 2) {
      const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
      // The mask keeps the lead byte's payload bits. For U+3000, bytes E3 80 80, `extra` is 2 and
      // the mask 0x0F, so `code` goes 0x3, 0xC0, 0x3000. A lone non-ASCII byte skips this branch
      // and leaves `code` at 0, which ends the trimming.
      code = lead & (0x3F >> extra);
      for (std::size_t i = 1; i < last.size(); ++i) code = (code << 6) | (static_cast<unsigned char>(last[i]) & 0x3F);
    }
    if (!common::text::is_unicode_whitespace(code)) break;
    text = text.substr(0, start);
  }
  return text;
}

std::string fallback_label(std::string_view value) {
  if (value == "opus") return "Claude Opus";
  if (value == "haiku") return "Claude Haiku";
  if (value == "sonnet") return "Claude Sonnet";
  if (value == "default") return "Claude Code default";
  return {};
}

std::string display_name(const bj::object& element, std::string_view value, std::string_view key) {
  std::string label(non_empty_text(element, "displayName"));
  if (label.empty()) label = non_empty_text(element, "name");
  if (label.empty()) label = fallback_label(value);
  if (label.empty()) label = key;
  std::string cleaned = clean_cli_text(label, kNameLimit);
  // Keeps the part before the first middle dot: "Opus · Most capable" becomes "Opus ", and the
  // trim below drops the space. The cut falls at the start of a two-byte character, so the UTF-8
  // stays whole.
  if (const std::size_t dot = cleaned.find(kMiddleDot); dot != std::string::npos) cleaned.resize(dot);
  const std::string_view trimmed = trim_end(cleaned);
  if (!trimmed.empty()) return std::string(trimmed);
  // Reached when nothing is left before the dot, as with "· Beta"; the uncut displayName, or else
  // the key, then serves under the shorter limit.
  const std::string_view display = non_empty_text(element, "displayName");
  return clean_cli_text(display.empty() ? key : display, kFallbackNameLimit);
}

std::vector<std::string> effort_levels(const bj::object& element) {
  std::vector<std::string> efforts;
  if (!is_true(element, "supportsEffort")) return efforts;
  const bj::value* levels = element.if_contains("supportedEffortLevels");
  if (levels == nullptr || !levels->is_array()) return efforts;
  for (const bj::value& level : levels->get_array()) {
    if (!level.is_string()) continue;
    const std::string_view name = level.get_string();
    if (name != "low" && name != "medium" && name != "high" && name != "xhigh" && name != "max") continue;
    if (std::find(efforts.begin(), efforts.end(), name) == efforts.end()) efforts.emplace_back(name);
  }
  return efforts;
}

}  // namespace claude_models_local

std::expected<std::vector<ClaudeModel>, std::string> build_claude_models(const bj::value& models,
                                                                         const std::optional<std::string>& cli_version) {
  using namespace claude_models_local;
  if (!models.is_array()) return std::unexpected(std::string(kClaudeNoCatalogText));
  std::vector<ClaudeModel> out;
  std::size_t visited = 0;
  for (const bj::value& item : models.get_array()) {
    // The count includes entries that are skipped below, so the loop stops at the 101st element
    // even when few were usable.
    if (visited++ == kExaminedLimit) break;
    const bj::object* element = item.if_object();
    if (element == nullptr) continue;
    const bj::value* value_member = element->if_contains("value");
    if (value_member == nullptr || !value_member->is_string() || !is_valid_model_id(value_member->get_string())) continue;
    const std::string value(value_member->get_string());
    // The resolved name identifies the model, so two aliases of one model share a key; without a
    // valid resolvedModel the alias itself is the key.
    std::string key = value;
    if (const bj::value* resolved = element->if_contains("resolvedModel");
        resolved != nullptr && resolved->is_string() && is_valid_model_id(resolved->get_string())) {
      key = resolved->get_string();
    }
    auto existing = std::find_if(out.begin(), out.end(), [&](const ClaudeModel& model) { return model.id == key; });
    // On a shared key a named alias beats "default", whichever comes first. If "default" and then
    // "sonnet" resolve to the same model, "sonnet" takes over the slot; in the reverse order
    // "default" is skipped. Between two named aliases the first stays.
    if (existing != out.end() && (value == "default" || existing->wire_id != "default")) continue;

    ClaudeModel model;
    model.id = key;
    model.wire_id = value;
    model.resolved_model = key;
    model.name = display_name(*element, value, key);
    const bj::value* description = element->if_contains("description");
    model.description = clean_cli_text(description != nullptr && description->is_string()
                                           ? std::string_view(description->get_string())
                                           : std::string_view(),
                                       kDescriptionLimit);
    model.efforts = effort_levels(*element);
    model.tools = true;
    model.vision = true;
    model.cli_version = cli_version;
    bj::object capabilities;
    capabilities["supportsEffort"] = is_true(*element, "supportsEffort");
    capabilities["supportsAdaptiveThinking"] = is_true(*element, "supportsAdaptiveThinking");
    model.native_capabilities = std::move(capabilities);
    if (existing != out.end()) {
      *existing = std::move(model);
    } else {
      out.push_back(std::move(model));
    }
  }
  if (out.empty()) return std::unexpected(std::string(kClaudeNoModelsText));
  return out;
}

// Holds its arguments by reference across the suspension, so the caller must keep them alive until
// the task ends.
Task<std::expected<std::vector<ClaudeModel>, ProviderError>> claude_model_list_request(
    ClaudeControlSession& session, const CancellationToken& token, const std::optional<std::string>& cli_version) {
  bj::object initialize;
  initialize["subtype"] = "initialize";
  auto answer = co_await control_exchange(session, token, std::move(initialize), kClaudeInitializeLimit);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // An answer without a "models" member is passed on as null, which build_claude_models refuses
  // with the no-catalogue text.
  const bj::value* models = answer->is_object() ? answer->get_object().if_contains("models") : nullptr;
  auto built = build_claude_models(models != nullptr ? *models : bj::value(nullptr), cli_version);
  if (!built) co_return std::unexpected(new_provider_error(kProviderErrorSignIn, std::move(built.error())));
  co_return std::move(*built);
}

Task<std::expected<std::vector<ClaudeModel>, ProviderError>> query_claude_models(std::optional<std::string> configured,
                                                                                 CancellationToken token) {
  // The lambda captures nothing, so its coroutine does not depend on the closure staying alive
  // while suspended.
  std::function<Task<std::expected<std::vector<ClaudeModel>, ProviderError>>(
      ClaudeControlSession&, const CancellationToken&, const std::optional<std::string>&)>
      body = [](ClaudeControlSession& session, const CancellationToken& cancel,
                const std::optional<std::string>& version) -> Task<std::expected<std::vector<ClaudeModel>, ProviderError>> {
    co_return co_await claude_model_list_request(session, cancel, version);
  };
  co_return co_await run_private_control_session<std::vector<ClaudeModel>>(std::move(configured), std::move(token),
                                                                           std::move(body));
}

}  // namespace brackmoor::providers
