/*
 * Checks the arguments of host requests before anything acts on them and turns them into plain
 * values: a window label, a wrapped script or an address. The lookups rest on host_argument, which
 * gives a pointer into the caller's JSON value, so that value has to outlive the pointer. The two
 * functions returning std::expected report bad input as a fixed text instead of throwing.
 */
#include "shell/pages/host_arguments.h"

#include <boost/json/value.hpp>

#include "common/json/json.h"
#include "common/text/text.h"
#include "common/url/url.h"

namespace brackmoor::shell {

namespace {

constexpr std::string_view kResultCall = "window.__BRACKMOOR_IPC__.invoke('desktop_eval_result',";

}  // namespace

// A null `args` is accepted, so lookups can be nested without a check between them. A member
// holding JSON null still gives a non-null pointer, which is why callers test the kind as well.
const boost::json::value* host_argument(const boost::json::value* args, std::string_view key) {
  const boost::json::object* object = args == nullptr ? nullptr : args->if_object();
  return object == nullptr ? nullptr : object->if_contains(key);
}

std::optional<std::string> host_text_argument(const boost::json::value& args, std::string_view key) {
  const boost::json::value* found = host_argument(&args, key);
  if (found != nullptr && found->is_string()) return std::string(found->get_string());
  return std::nullopt;
}

// The view points into `args` or at the literal, so it must not be kept longer than `args`. An
// empty text counts as a label and is not replaced by "main".
std::string_view host_window_label(const boost::json::value& args) {
  const boost::json::value* window = host_argument(&args, "window");
  if (window != nullptr && window->is_string()) return window->get_string();
  return "main";
}

std::string eval_wrapper(std::string_view script, std::uint64_t evaluation) {
  // The script lands inside "await (...)", where a trailing ";" would be a syntax error: "
  // document.title; " becomes "await (document.title)". It therefore has to be an expression.
  std::string_view prepared = common::text::trim(script);
  while (prepared.ends_with(';')) prepared.remove_suffix(1);
  const std::string id = std::to_string(evaluation);
  std::string out;
  out.reserve(prepared.size() + 220);
  out += "(async()=>{try{const value=await (";
  out += prepared;
  out += ");await ";
  out += kResultCall;
  // An undefined result is sent as null. This send sits inside the try, so if it is rejected, the
  // catch branch reports that error under the same id.
  out += "{id:" + id + ",value:value??null});}catch(e){await ";
  out += kResultCall;
  out += "{id:" + id + ",error:String(e.message||e)});}})()";
  return out;
}

std::expected<std::string, std::string_view> eval_wrapper_for(const boost::json::value& args) {
  const boost::json::value* script = host_argument(&args, "script");
  if (script == nullptr || !script->is_string()) return std::unexpected(kMissingScriptText);
  const std::optional<std::uint64_t> evaluation = common::json::as_u64_id(host_argument(&args, "evaluation"));
  if (!evaluation) return std::unexpected(kMissingEvaluationText);
  return eval_wrapper(script->get_string(), *evaluation);
}

std::optional<std::string> external_link_target(std::string_view url) {
  auto parsed = common::url::parse_url(url);
  if (!parsed) return std::nullopt;
  const std::string_view scheme = parsed->scheme;
  if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel") return std::nullopt;
  // Hands back the address rebuilt from the parsed parts, so what is opened is what the scheme
  // check saw, not the raw input.
  return parsed->href();
}

std::expected<std::string, std::string_view> open_external_target(const boost::json::value& args) {
  const boost::json::value* url = host_argument(&args, "url");
  if (url == nullptr || !url->is_string()) return std::unexpected(kMissingUrlText);
  std::optional<std::string> target = external_link_target(url->get_string());
  if (!target) return std::unexpected(kUnsupportedUrlSchemeText);
  return std::move(*target);
}

}  // namespace brackmoor::shell
