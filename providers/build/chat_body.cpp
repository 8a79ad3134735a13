/*
 * Builds the JSON body for two wire styles that share one message layout; an ollama flag, derived
 * from the endpoint in build_chat_body, is passed down to choose between them. Messages are
 * converted first, because that step can fail, and a refusal there ends the build before a body
 * exists. During the conversion one ToolCallNames serves the whole history, so that a tool result
 * can be given the name of the call it answers. Tools and the style's own options are added last,
 * and the context size for a local Ollama server comes from ollama_context_size.
 */
#include "providers/build/chat_body.h"

#include "common/json/json.h"
#include "common/text/text.h"
#include "providers/api/json_fields.h"
#include "providers/api/provider_endpoint.h"
#include "providers/api/request_model_settings.h"
#include "providers/build/body_helpers.h"
#include "providers/build/wire_body_input.h"
#include "providers/build/wire_parts.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brackmoor::providers {

namespace bj = boost::json;

namespace chat_body_local {

// The window Ollama is asked for when nothing better is known; also the
// runtime context that does not count as set by hand.
constexpr std::uint64_t kDefaultOllamaContext = 32768;
constexpr std::string_view kManualContextMode = "manual";
// Models that take a named effort as "think" rather than a switch.
constexpr std::string_view kNamedThinkModel = "gpt-oss";
constexpr std::string_view kNoEffort = "none";
constexpr std::string_view kOpenRouterKind = "openrouter";

// The member "/function/<key>" of a stored tool call.
const bj::value* function_member(const bj::value& call, std::string_view key) {
  const bj::value* function = find_member(call, "function");
  return function == nullptr ? nullptr : find_member(*function, key);
}

// The tool names of the history's calls by call id, for tool results that do
// not name their tool. The first call with an id wins; built on first use.
class ToolCallNames {
 public:
  explicit ToolCallNames(const bj::array& messages) : messages_(messages) {}

  // The name of the first call whose "id" equals `call_id` (absent matches
  // absent); none when no call does.
  const bj::value* name_for(const bj::value* call_id) {
    if (!built_) build();
    // A text id is settled by the map alone: when the matching call has no name the answer is
    // null, and later calls with the same id are not tried.
    if (call_id != nullptr && call_id->is_string()) {
      const auto found = by_text_id_.find(std::string_view(call_id->get_string()));
      return found == by_text_id_.end() ? nullptr : function_member(*found->second, "name");
    }
    // The map holds text ids only, so an absent id or one of another JSON type needs this scan in
    // history order.
    for (const bj::value* call : calls_) {
      const bj::value* id = find_member(*call, "id");
      // If either side is absent the pointers are compared, which makes two absent ids equal and
      // an absent id differ from a present one; otherwise the JSON values are compared.
      const bool same = id == nullptr || call_id == nullptr ? id == call_id : *id == *call_id;
      if (same) return function_member(*call, "name");
    }
    return nullptr;
  }

 private:
  void build() {
    built_ = true;
    for (const bj::value& message : messages_) {
      const bj::value* calls = find_member(message, "tool_calls");
      if (calls == nullptr || !calls->is_array()) continue;
      for (const bj::value& call : calls->get_array()) {
        calls_.push_back(&call);
        const bj::value* id = find_member(call, "id");
        // try_emplace leaves an existing entry alone, which is what makes the first call with an
        // id win.
        if (id != nullptr && id->is_string()) by_text_id_.try_emplace(std::string_view(id->get_string()), &call);
      }
    }
  }

  // Held by reference: the array must outlive this object and stay unchanged, because the index
  // below keeps pointers to its calls and views of their id texts.
  const bj::array& messages_;
  bool built_ = false;
  std::vector<const bj::value*> calls_;
  std::unordered_map<std::string_view, const bj::value*> by_text_id_;
};

// Ollama takes a call's arguments as a JSON value, not as the text the
// history keeps.
std::expected<bj::array, ModelApiError> ollama_tool_calls(const bj::value& calls) {
  bj::array out;
  const bj::array* list = calls.if_array();
  // Tool calls that are not an array convert to an empty list, not to an error.
  if (list == nullptr) return out;
  out.reserve(list->size());
  for (const bj::value& call : *list) {
    const bj::value* arguments_text = function_member(call, "arguments");
    // Missing or non-text arguments reach the parser as an empty text, so its verdict on that
    // decides whether they are refused.
    const std::string_view text = arguments_text != nullptr && arguments_text->is_string()
                                      ? std::string_view(arguments_text->get_string())
                                      : std::string_view();
    auto arguments = common::json::parse(text);
    // One call that does not parse fails the whole conversion, and with it the body; no partial
    // list is returned.
    if (!arguments) return std::unexpected(invalid_request(std::string(kToolArgumentsNotJsonText)));
    bj::object function;
    function.reserve(2);
    copy_member_if_present(function, "name", function_member(call, "name"));
    function.emplace("arguments", std::move(*arguments));
    bj::object entry;
    entry.reserve(1);
    entry.emplace("function", std::move(function));
    out.emplace_back(std::move(entry));
  }
  return out;
}

// Writes "content" for either style. For ollama it stays plain, since chat_message puts the images
// in a member of their own; for chat, images turn the content into a list of parts.
void put_content(bj::object& out, const bj::value& message, bool ollama) {
  const bj::value* content = find_member(message, "content");
  if (ollama) {
    if (member_non_empty_array(find_member(message, "tool_calls"))) {
      // An ollama message that carries tool calls gets an empty content, whatever text the stored
      // message has.
      out.emplace("content", "");
    } else {
      copy_member_if_present(out, "content", content);
    }
    return;
  }
  const bj::value* images = find_member(message, "images");
  if (!member_non_empty_array(images)) {
    copy_member_if_present(out, "content", content);
    return;
  }
  out.emplace("content", text_and_image_parts("text", content, images->get_array(), chat_image_part));
}

// Converts one stored message by picking known members, so other stored members do not reach the
// wire. The ollama form can fill all six reserved places: role, content, images, tool calls, a
// tool name or call id, and thinking.
std::expected<bj::object, ModelApiError> chat_message(const bj::value& message, bool ollama, ToolCallNames& names) {
  const bj::value* role = find_member(message, "role");
  bj::object out;
  out.reserve(6);
  copy_member_if_present(out, "role", role);
  put_content(out, message, ollama);
  if (ollama) {
    const bj::value* images = find_member(message, "images");
    if (member_non_empty_array(images)) out.emplace("images", data_url_payloads(images->get_array()));
  }
  const bj::value* calls = find_member(message, "tool_calls");
  if (member_truthy(calls)) {
    if (!ollama) {
      out.emplace("tool_calls", *calls);
    } else {
      auto converted = ollama_tool_calls(*calls);
      if (!converted) return std::unexpected(std::move(converted.error()));
      out.emplace("tool_calls", std::move(*converted));
    }
  }
  const bj::value* call_id = find_member(message, "tool_call_id");
  if (ollama && member_is_text(role, "tool")) {
    // Ollama matches a result to its call by the tool's name, not by an id.
    const bj::value* name = find_member(message, "tool_name");
    // A name stored with the result takes precedence; the history is searched only when that name
    // is absent or falsy.
    if (!member_truthy(name)) name = names.name_for(call_id);
    if (member_truthy(name)) {
      out.emplace("tool_name", *name);
    } else {
      // An ollama tool result carries "tool_name" even when no name was found, as an empty text.
      out.emplace("tool_name", "");
    }
  } else if (member_truthy(call_id)) {
    // Reached in the chat style for a message of any role, and in the ollama style only for roles
    // other than "tool".
    out.emplace("tool_call_id", *call_id);
  }
  if (ollama) {
    const bj::value* thinking = find_member(message, "thinking");
    if (member_truthy(thinking)) out.emplace("thinking", *thinking);
  }
  return out;
}

std::expected<bj::array, ModelApiError> chat_messages(const WireBodyInput& input, bool ollama) {
  bj::array out;
  out.reserve(1 + input.messages.size());
  bj::object system;
  system.reserve(2);
  // The system message is written even when the system text is empty, so the history starts at
  // index 1.
  system.emplace("role", "system");
  system.emplace("content", input.system_text);
  out.emplace_back(std::move(system));
  // Shared by the whole loop, so the index is built at most once per body; it covers the full
  // history, not just the messages before the current one.
  ToolCallNames names(input.messages);
  for (const bj::value& message : input.messages) {
    auto converted = chat_message(message, ollama, names);
    if (!converted) return std::unexpected(std::move(converted.error()));
    out.emplace_back(std::move(*converted));
  }
  return out;
}

// The match ignores ASCII case and may sit anywhere in the id, so "library/GPT-OSS:20b" counts as
// well.
bool names_gpt_oss(std::string_view model_id) {
  return common::text::ascii_lowered(model_id).find(kNamedThinkModel) != std::string::npos;
}

void put_chat_options(const WireBodyInput& input, bj::object& body) {
  bj::object stream_options;
  // Asks the server to report token usage within the stream, which it otherwise leaves out.
  stream_options.emplace("include_usage", true);
  body.emplace("stream_options", std::move(stream_options));
  if (!input.effort_offered) return;
  // OpenRouter takes the effort nested as "reasoning": {"effort": ...}; other chat endpoints get
  // the flat "reasoning_effort".
  if (input.endpoint.kind == kOpenRouterKind) {
    bj::object reasoning;
    reasoning.emplace("effort", input.effort);
    body.emplace("reasoning", std::move(reasoning));
  } else {
    body.emplace("reasoning_effort", input.effort);
  }
}

void put_ollama_options(const WireBodyInput& input, bj::object& body) {
  if (!input.endpoint.cloud) {
    bj::object options;
    options.emplace("num_ctx", ollama_context_size(input.endpoint, input.settings));
    // apply_output_settings later looks for this object and adds "num_predict" to it, so the key
    // and the object type must match what it expects.
    body.emplace("options", std::move(options));
  }
  if (!input.effort_offered) return;
  if (names_gpt_oss(input.settings.model_id)) {
    body.emplace("think", input.effort);
  } else {
    // For other models the effort shrinks to a switch: "none" gives false, while "low" and "high"
    // both give true.
    body.emplace("think", input.effort != kNoEffort);
  }
}

}  // namespace chat_body_local

std::uint64_t ollama_context_size(const ProviderEndpoint& endpoint, const RequestModelSettings& settings) {
  using chat_body_local::kDefaultOllamaContext;
  std::optional<std::uint64_t> candidate;
  // The order is the precedence, and a zero counts as not stated. With no override, a model window
  // of 0 and a catalog context of 131072, the candidate is 131072.
  for (const auto& size :
       {settings.context_override, settings.model_context_window, settings.catalog_context, settings.context_window}) {
    if (size.value_or(0) != 0) {
      candidate = size;
      break;
    }
  }
  const std::uint64_t runtime_context = endpoint.runtime_context.value_or(0);
  // A non-empty mode decides alone. Without one the number decides: a runtime context of 16384
  // counts as set by hand, while 0 or 32768 does not.
  const bool manual = endpoint.runtime_context_mode && !endpoint.runtime_context_mode->empty()
                          ? *endpoint.runtime_context_mode == chat_body_local::kManualContextMode
                          : runtime_context != 0 && runtime_context != kDefaultOllamaContext;
  if (!manual) return candidate.value_or(kDefaultOllamaContext);
  const std::uint64_t cap = runtime_context != 0 ? runtime_context : kDefaultOllamaContext;
  // The manual value only lowers the window. With a cap of 16384, a candidate of 131072 gives
  // 16384 and one of 8192 stays 8192; without a candidate the cap itself is used.
  return candidate && *candidate < cap ? *candidate : cap;
}

std::expected<bj::value, ModelApiError> build_chat_body(const WireBodyInput& input) {
  const bool ollama = input.endpoint.wire_style == WireStyle::Ollama;
  // Converted before the body is started, so an error can be returned with nothing half built.
  auto messages = chat_body_local::chat_messages(input, ollama);
  if (!messages) return std::unexpected(std::move(messages.error()));
  bj::object body;
  body.reserve(8);
  body.emplace("model", input.settings.model_id);
  body.emplace("messages", std::move(*messages));
  body.emplace("stream", true);
  put_tools(body, input.tools, function_tool);
  if (ollama) {
    chat_body_local::put_ollama_options(input, body);
  } else {
    chat_body_local::put_chat_options(input, body);
  }
  return body;
}

}  // namespace brackmoor::providers
