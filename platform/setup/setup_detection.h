// One setup detection run: the Zeredazad and Ollama services asked for
// their models, the Codex and Claude Code programs run with "--version",
// all four at once under one run limit; it only reads.
#pragma once

#include "common/async/task.h"
#include "platform/cancel/cancel_flag.h"
#include "platform/cancel/operation_error.h"
#include "platform/setup/setup_context.h"
#include "platform/setup/setup_records.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::platform {

/// The probe limit both setup actions pass.
inline constexpr std::chrono::milliseconds kSetupProbeLimit{5'000};
/// What the run limit adds to the probe limit.
inline constexpr std::chrono::milliseconds kSetupRunMargin{100};
/// Model entries kept per service, and the longest Ollama model name kept.
inline constexpr std::size_t kMaxServiceModels = 200;
inline constexpr std::size_t kMaxModelNameBytes = 300;
/// Characters of version text kept.
inline constexpr std::size_t kMaxVersionChars = 160;

/// The four recommendations in their order, or Cancelled (the only way a
/// run fails). `probe_limit` is clamped to 20 ms..5 s; the run limit is it
/// plus 100 ms, and when that passes first every probe counts as not done.
common::async::Task<OperationResult<SetupDiscovery>> detect_local_setup(SetupContext context,
                                                                        std::chrono::milliseconds probe_limit,
                                                                        CancelFlag cancel);

// The probes; each gives nothing only when it saw cancellation. `context`
// must outlive the wait.
common::async::Task<std::optional<Recommendation>> probe_zeredazad(const SetupContext& context,
                                                                   std::chrono::milliseconds probe_limit,
                                                                   CancelFlag cancel);
common::async::Task<std::optional<Recommendation>> probe_ollama(const SetupContext& context,
                                                                std::chrono::milliseconds probe_limit,
                                                                CancelFlag cancel);
/// `id` is "codex" or "claude-code".
common::async::Task<std::optional<Recommendation>> detect_provider_cli(const SetupContext& context, std::string id,
                                                                       std::chrono::milliseconds probe_limit,
                                                                       CancelFlag cancel);

/// The recommendation of a source that did not answer or finish.
Recommendation missing_service_recommendation(std::string_view id, bool configured, std::string description);
/// Whether a provider has the kind `id` or the protocol of `id`.
bool provider_configured(const std::vector<ProviderSummary>& providers, std::string_view id);
/// Whether a provider of kind or protocol "ollama" is not in mode "cloud".
bool has_local_ollama_provider(const std::vector<ProviderSummary>& providers);

/// The output without ESC characters, cut to 160 characters, trimmed.
std::string clean_version_text(std::string_view output);
/// A digit, ".", a digit somewhere in the text.
bool is_codex_version(std::string_view text);
/// The first word is at least three "."-parts: digits, digits, a digit first.
bool is_claude_version(std::string_view text);

/// An entry's "name" when it has one (a text, or nothing), else its text "model".
/// One walk over the "models" of an Ollama model list: at most `remaining`
/// more entries, each with a name of at most 300 bytes, in the list's order.
struct NamedModelEntryCursor {
  std::uint64_t remaining = 0;
  /// The list not opened yet; opened by the first step.
  const boost::json::array* source = nullptr;
  boost::json::array::const_iterator next{};
  boost::json::array::const_iterator end{};
};

/// The walk's next retained entry (a copy), or none at its end.
std::optional<boost::json::value> next_named_model_entry(NamedModelEntryCursor& cursor);

std::optional<std::string> model_name_field(const boost::json::value& entry);
/// The preferred and the loaded model among Ollama's installed and running entries.
std::pair<std::optional<std::string>, std::optional<std::string>> pick_ollama_models(
    const boost::json::array& installed, const boost::json::array& running);

/// `time` in RFC 3339 UTC with "Z", the fraction only when not zero and
/// without trailing zeros.
std::string checked_at_text(std::chrono::system_clock::time_point time);

}  // namespace brackmoor::platform
