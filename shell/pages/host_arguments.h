// The rules of the engine's host methods that need no window: the window a
// method acts on, the script wrapper of "eval", and the addresses that may
// leave for the system's default handler.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::shell {

inline constexpr std::string_view kMissingScriptText = "Missing script";
inline constexpr std::string_view kMissingEvaluationText = "Missing evaluation";
inline constexpr std::string_view kMissingUrlText = "Missing URL";
inline constexpr std::string_view kUnsupportedUrlSchemeText = "Unsupported URL scheme";

/// The member `key` of a host request's arguments (or of an object inside
/// them); none when `args` is none, not an object, or has no such member.
const boost::json::value* host_argument(const boost::json::value* args, std::string_view key);

/// The text member `key` of a host request's arguments; none when absent
/// or of another kind.
std::optional<std::string> host_text_argument(const boost::json::value& args, std::string_view key);

/// The label of the window a host method acts on: the text "window" of the
/// arguments, else "main" (also when the arguments are not an object).
std::string_view host_window_label(const boost::json::value& args);

/// The script handed to a window for the evaluation `evaluation`: the
/// script without white space at either end and without trailing ";",
/// awaited inside an asynchronous function whose value or error the page
/// sends back with the command "desktop_eval_result".
std::string eval_wrapper(std::string_view script, std::uint64_t evaluation);

/// The wrapper for the arguments of "eval": "Missing script" without a text
/// "script", "Missing evaluation" without a non-negative integer "evaluation".
std::expected<std::string, std::string_view> eval_wrapper_for(const boost::json::value& args);

/// The address to hand to the system's default handler, in its normalised
/// form (scheme in lower case), when it is an http, https, mailto or tel
/// address; none for every other address and for a text that is none. The
/// same rule serves "open-external" and links that a page opens outside.
std::optional<std::string> external_link_target(std::string_view url);

/// "open-external": the address to open, "Missing URL" without a text
/// "url", "Unsupported URL scheme" when external_link_target refuses it.
std::expected<std::string, std::string_view> open_external_target(const boost::json::value& args);

}  // namespace brackmoor::shell
