// The fixed regular expressions of the local tool-decision protocol: each is
// compiled once per process on first use and then shared read-only, so any
// number of rounds may match with them at once.
#pragma once

#include <functional>
#include <string_view>

namespace brackmoor::providers {

/// The protocol's eleven expressions, named by what they recognise.
enum class LocalPattern {
  status_words,             ///< a reply that reports a state or a blocker
  promise_phrase,           ///< "I'll …", "let's …" followed by a work verb
  fenced_json,              ///< a fenced block; capture 1 is its body
  no_tools_request,         ///< a user who asks for an answer without tools
  work_verb_start,          ///< a request that starts with a work verb
  code_topic_words,         ///< a request about files, code or the project
  question_or_blocker,      ///< a final answer that asks or names a blocker
  tool_failure_kinds,       ///< failures that an unchanged retry cannot mend
  path_not_found,           ///< a missing path (advice for read_file retries)
  qwen_coder_model,         ///< Qwen 2.5 Coder model ids
  path_not_found_guidance,  ///< a missing path (guidance in rendered history)
};

/// The expression as the protocol writes it, inline flags included.
std::string_view local_pattern_text(LocalPattern pattern);

/// True when `pattern` matches in `text` (`work_verb_start` only at the
/// start). Matching is bounded in time and memory by the text's length; a
/// text that runs past the bound counts as no match.
bool local_pattern_matches(LocalPattern pattern, std::string_view text);

/// Hands the body (capture 1) of each `fenced_json` match in `text` to
/// `visit`, in order, until `visit` answers true; true then, else false.
bool any_fenced_json_body(std::string_view text, const std::function<bool(std::string_view body)>& visit);

/// True when `model_id` names a Qwen 2.5 Coder model (qwen2.5-coder,
/// qwen25coder, qwen2_5-coder, any letter case).
bool qwen_coder_model(std::string_view model_id);

}  // namespace brackmoor::providers
