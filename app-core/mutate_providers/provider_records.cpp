/*
 * Builds a checked `Provider` from a submission, using a fixed table that ties each kind to its
 * protocol, mode, label and default address. The submitted kind picks the row, a matching id picks
 * the stored provider to start from, and the remaining fields are then filled in turn, with the
 * first invalid one ending the work. Nothing is written to the workspace; the caller stores the
 * result. The functions for the official OpenRouter connection and its credential name serve the
 * later handling of the management key.
 */
#include "app-core/mutate_providers/provider_records.h"

#include "app-core/mutate_base/helpers.h"
#include "app-core/store/settings_registry.h"
#include "common/text/ids.h"
#include "common/text/text.h"
#include "common/url/openrouter_base.h"

#include <array>
#include <cmath>

namespace brackmoor::core {

namespace {

namespace text = common::text;
using common::CoreError;

using Kind = ProviderKind;
using Protocol = ProviderProtocol;

// The array size must equal the number of rows: a larger one compiles and adds zero-initialised
// rows that the lookup would also visit. The kinds with an empty address are those started as a
// program.
constexpr std::array<ProviderKindInfo, 14> kProviderKinds{{
    {Kind::OpenAi, "OpenAI API", "cloud", Protocol::Responses, "https://api.openai.com/v1"},
    {Kind::Anthropic, "Anthropic Claude API", "cloud", Protocol::Anthropic, "https://api.anthropic.com/v1"},
    {Kind::Grok, "Grok API", "cloud", Protocol::Chat, "https://api.x.ai/v1"},
    {Kind::OpenRouter, "OpenRouter API", "cloud", Protocol::Chat, kOfficialOpenRouterBase},
    {Kind::OllamaCloud, "Ollama Cloud", "cloud", Protocol::Ollama, "https://ollama.com"},
    {Kind::Codex, "Codex App Server", "cloud", Protocol::Codex, ""},
    {Kind::ClaudeCode, "Claude Code", "cloud", Protocol::ClaudeNative, ""},
    {Kind::Devin, "Devin CLI", "cloud", Protocol::DevinAcp, ""},
    {Kind::Ollama, "Ollama", "local", Protocol::Ollama, "http://localhost:11434"},
    {Kind::LmStudio, "LM Studio", "local", Protocol::Chat, "http://localhost:1234/v1"},
    {Kind::LlamaCpp, "llama.cpp", "local", Protocol::Chat, "http://localhost:8080/v1"},
    {Kind::Vllm, "vLLM", "local", Protocol::Chat, "http://localhost:8000/v1"},
    {Kind::Compatible, "OpenAI compatible", "local", Protocol::Chat, "http://localhost:8000/v1"},
    {Kind::Zeredazad, "Zeredazad", "local", Protocol::Chat, "http://127.0.0.1:10100/inference/v1"},
}};

// Zero and negative numbers are returned as they are, so callers do their own range checks.
// Numeric text gives none.
std::optional<double> number_of(const bj::value& value) {
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  if (value.is_double()) return value.get_double();
  return std::nullopt;
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

// The result is a copy of the row, but its texts point at string constants and stay valid for the
// life of the program.
std::optional<ProviderKindInfo> provider_kind_info(std::string_view key) {
  const ProviderKind kind = provider_kind_named(key);
  for (const auto& row : kProviderKinds) {
    if (row.kind == kind) return row;
  }
  return std::nullopt;
}

// A string is returned unchecked, and `provider_from_json` refuses unknown modes afterwards.
// Without one, a limit of 65536 gives "manual", while 32768, 0 or no number gives "model".
std::string effective_runtime_context_mode(const bj::value& object) {
  const bj::value& mode = member_of(object, "runtimeContextMode");
  if (mode.is_string()) return std::string(mode.get_string());
  const auto limit = number_of(member_of(object, "runtimeContext"));
  if (limit && *limit != 0 && *limit != static_cast<double>(kDefaultRuntimeContext)) return "manual";
  return "model";
}

common::Result<Provider> provider_from_json(const std::filesystem::path& data_dir, const WorkspaceState& workspace,
                                            const bj::value& submission) {
  const bj::value& kind_member = member_of(submission, "kind");
  // The kind is needed even when a stored provider is edited; it is not taken over from the old
  // record.
  const auto row = kind_member.is_string() ? provider_kind_info(kind_member.get_string()) : std::nullopt;
  if (!row) return std::unexpected(CoreError::invalid(std::string(kUnknownProviderKindText)));

  const Provider* previous = nullptr;
  // An id that matches no stored provider is not adopted: the submission then becomes a new
  // provider with a fresh UUID.
  if (const bj::value& id = member_of(submission, "id"); id.is_string()) {
    for (const auto& stored : workspace.providers) {
      if (stored.id == id.get_string()) {
        previous = &stored;
        break;
      }
    }
  }
  Provider provider;
  if (previous) {
    provider = clone_provider(*previous);
  } else {
    provider.id = text::new_uuid_v4();
  }
  // Protocol and mode come from the row, never from the submission, so changing the kind of a
  // stored provider changes all three together.
  provider.kind = std::string(provider_kind_name(row->kind));
  provider.protocol = std::string(provider_protocol_name(row->protocol));
  provider.mode = std::string(row->mode);

  const bj::value& name_member = member_of(submission, "name");
  // A missing or empty name becomes the kind's label, also when the stored provider had a name of
  // its own.
  const bj::value chosen_name = name_member.is_string() && !name_member.get_string().empty()
                                    ? name_member
                                    : bj::value(bj::string_view(row->label.data(), row->label.size()));
  auto name = required_text(&chosen_name, "Provider name", 80);
  if (!name) return std::unexpected(name.error());
  provider.name = std::move(*name);

  const bj::value& url_member = member_of(submission, "url");
  const std::string_view given_url = url_member.is_string() ? text::trim(url_member.get_string()) : std::string_view();
  // A blank address likewise resets to the kind's default instead of keeping the stored one.
  provider.url = std::string(given_url.empty() ? row->default_url : given_url);

  const bj::value& command_member = member_of(submission, "command");
  provider.command = command_member.is_string() ? std::string(text::trim(command_member.get_string())) : std::string();

  // When the submission names no mode, a stored provider's own values decide it. For a new
  // provider the submission itself does, so a lone limit of 8192 makes it "manual".
  const bj::value base = previous ? bj::value(provider_to_value(*previous)) : submission;
  const bj::value& mode_member = member_of(submission, "runtimeContextMode");
  const std::string mode =
      mode_member.is_string() ? std::string(mode_member.get_string()) : effective_runtime_context_mode(base);
  if (mode != "model" && mode != "manual") {
    return std::unexpected(CoreError::invalid(std::string(kRuntimeContextModeText)));
  }

  auto limit = number_of(member_of(submission, "runtimeContext"));
  // Zero counts as not given. The limit is the submitted number, else the stored one, else 32768.
  if (!limit || *limit == 0) {
    limit = static_cast<double>(kDefaultRuntimeContext);
    if (previous) {
      const bj::value* stored = previous->extra.if_contains("runtimeContext");
      if (auto stored_limit = stored ? number_of(*stored) : std::nullopt) limit = stored_limit;
    }
  }
  // The check also covers a limit taken from the stored record. Whole numbers from 2048 to 1048576
  // pass, so 4096.5 is refused and the conversion to an integer below loses nothing.
  if (!std::isfinite(*limit) || std::trunc(*limit) != *limit || *limit < static_cast<double>(kMinRuntimeContext) ||
      *limit > static_cast<double>(kMaxRuntimeContext)) {
    return std::unexpected(CoreError::invalid(std::string(kRuntimeContextLimitText)));
  }
  provider.extra["runtimeContextMode"] = mode;
  // The limit is stored in "model" mode too, so it is still there when the user changes to
  // "manual".
  provider.extra["runtimeContext"] = static_cast<std::int64_t>(*limit);

  // A provider program's connection has no address to check.
  if (runs_provider_program(row->protocol)) {
    if (row->protocol == ProviderProtocol::Codex) provider.extra["codexHome"] = (data_dir / "codex").string();
  } else {
    // Normalising depends on the mode, which was set from the row above, and the normalised form
    // replaces what the user typed.
    auto url = normalize_base_url(provider.url, provider.mode);
    if (!url) return std::unexpected(url.error());
    provider.url = std::move(*url);
  }
  return provider;
}

bool is_official_openrouter(const Provider& provider) {
  // Trailing slashes are removed from the provider's address only; the rest must match the base
  // exactly.
  return provider.known_kind() == ProviderKind::OpenRouter && provider.mode == "cloud" &&
         without_trailing_slashes(provider.url) == common::url::openrouter_api_base();
}

// The API key is stored under the bare provider id, so the prefix keeps the two secrets of one
// provider apart: id "abc" gives "openrouter-management:abc".
std::string management_key_credential_name(std::string_view provider_id) {
  std::string name(kManagementKeyOwnerPrefix);
  name += provider_id;
  return name;
}

}  // namespace brackmoor::core
