/*
 * Builds the body of the responses wire style, where the system text travels as "instructions" and
 * the history as a flat list of input items. Each message takes one of three routes: a tool result
 * becomes a function call output, a message with stored response items is replaced by those items,
 * and any other becomes a role and content item. There is no failing path, so the result is a
 * plain value.
 */
#include "providers/build/responses_body.h"

#include "providers/api/json_fields.h"
#include "providers/api/request_model_settings.h"
#include "providers/build/body_helpers.h"
#include "providers/build/wire_body_input.h"
#include "providers/build/wire_parts.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <utility>

namespace brackmoor::providers {

namespace bj = boost::json;

namespace responses_body_local {

// A message's content, or its text followed by its images as input parts.
void put_message_content(bj::object& item, const bj::value& message) {
  const bj::value* content = find_member(message, "content");
  const bj::value* images = find_member(message, "images");
  if (!member_non_empty_array(images)) {
    copy_member_if_present(item, "content", content);
    return;
  }
  item.emplace("content", text_and_image_parts("input_text", content, images->get_array(), responses_image_part));
}

bj::object message_item(const bj::value& message) {
  bj::object item;
  item.reserve(2);
  copy_member_if_present(item, "role", find_member(message, "role"));
  put_message_content(item, message);
  return item;
}

bj::array input_items(const bj::array& messages) {
  bj::array input;
  // Only a first estimate: one message can replay several items, and the array then grows past it.
  input.reserve(messages.size());
  for (const bj::value& message : messages) {
    // Tested before the replay, so a message with the role "tool" is sent as a result even if it
    // also has "responseItems".
    if (member_is_text(find_member(message, "role"), "tool")) {
      input.emplace_back(tool_result_object(message, "function_call_output", "call_id", "output"));
      continue;
    }
    const bj::value* replayed = find_member(message, "responseItems");
    if (member_truthy(replayed)) {
      // Items of an earlier responses answer go back as they came; the
      // message's own role and content are only a summary of them.
      if (const bj::array* items = replayed->if_array()) {
        // Items are added one by one to keep the list flat: two messages, the first replaying
        // three items, give four entries.
        for (const bj::value& item : *items) input.push_back(item);
      } else {
        // A truthy value that is not an array is passed on as a single item.
        input.push_back(*replayed);
      }
      continue;
    }
    input.emplace_back(message_item(message));
  }
  return input;
}

}  // namespace responses_body_local

bj::value build_responses_body(const WireBodyInput& input) {
  bj::object body;
  body.reserve(8);
  body.emplace("model", input.settings.model_id);
  body.emplace("instructions", input.system_text);
  body.emplace("input", responses_body_local::input_items(input.messages));
  body.emplace("stream", true);
  // Asks the service not to keep the response; the body names no earlier response either, so the
  // context has to travel in "input".
  body.emplace("store", false);
  put_tools(body, input.tools, responses_tool);
  // An effort the model does not offer is left out altogether, and no "reasoning" member is
  // written.
  if (input.effort_offered) {
    bj::object reasoning;
    reasoning.emplace("effort", input.effort);
    body.emplace("reasoning", std::move(reasoning));
  }
  return body;
}

}  // namespace brackmoor::providers
