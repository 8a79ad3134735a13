/*
 * Small steps for assembling JSON request bodies: tests on members that may be absent, copies that
 * leave absent keys out, and a reader for comma-separated data URLs. An absent member travels as a
 * null pointer, so the result of a lookup can be passed straight in. Two of the functions take a
 * mapping function, hand it an array and let it append the converted elements, which keeps the
 * shape of those elements the caller's choice.
 */
#include "providers/build/body_helpers.h"

#include "providers/api/json_fields.h"
#include "providers/api/request_model_settings.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <utility>

namespace brackmoor::providers {

namespace bj = boost::json;

bool effort_offered(const RequestModelSettings& settings, std::string_view effort) {
  return std::ranges::any_of(settings.efforts, [&](const std::string& name) { return name == effort; });
}

bool member_truthy(const bj::value* member) { return member != nullptr && json_truthy(*member); }

bool member_is_text(const bj::value* member, std::string_view text) {
  return member != nullptr && member->is_string() && member->get_string() == text;
}

bool member_non_empty_array(const bj::value* member) {
  return member != nullptr && member->is_array() && !member->get_array().empty();
}

// A key that already exists is overwritten, whereas emplace, used elsewhere in this file, would
// keep the old value.
void copy_member_if_present(bj::object& object, std::string_view key, const bj::value* value) {
  if (value != nullptr) object.insert_or_assign(key, *value);
}

bj::array text_and_image_parts(std::string_view text_type, const bj::value* content, const bj::array& images,
                               void (*map_images)(const bj::array&, bj::array&)) {
  bj::object text_part;
  text_part.reserve(2);
  text_part.emplace("type", text_type);
  copy_member_if_present(text_part, "text", content);
  bj::array parts;
  parts.reserve(1 + images.size());
  parts.emplace_back(std::move(text_part));
  // The text part is already in the array, so the mapper must append to it and not clear it.
  map_images(images, parts);
  return parts;
}

void put_tools(bj::object& body, const bj::array& definitions, void (*map_tools)(const bj::array&, bj::array&)) {
  if (definitions.empty()) return;
  bj::array tools;
  tools.reserve(definitions.size());
  map_tools(definitions, tools);
  body.emplace("tools", std::move(tools));
}

bj::object tool_result_object(const bj::value& message, std::string_view type, std::string_view id_key,
                              std::string_view content_key) {
  bj::object result;
  result.reserve(3);
  result.emplace("type", type);
  copy_member_if_present(result, id_key, find_member(message, "tool_call_id"));
  copy_member_if_present(result, content_key, find_member(message, "content"));
  return result;
}

bj::value data_url_part(const bj::value& value, std::size_t n) {
  const bj::string* text = value.if_string();
  if (text == nullptr) return nullptr;
  std::string_view rest(*text);
  // For "data:image/png;base64,AAAA" and n = 1, one pass drops everything through the comma and
  // leaves "AAAA"; with n = 2 the second pass finds no comma and the result is null.
  for (std::size_t part = 0; part < n; ++part) {
    const std::size_t comma = rest.find(',');
    if (comma == std::string_view::npos) return nullptr;
    rest.remove_prefix(comma + 1);
  }
  // On the last part find returns npos, which substr clamps to the end of the text.
  return bj::string(rest.substr(0, rest.find(',')));
}

bj::array data_url_payloads(const bj::array& images) {
  bj::array payloads;
  payloads.reserve(images.size());
  // An image that yields no payload still adds a JSON null, so payloads keep the positions of
  // their images.
  for (const bj::value& image : images) payloads.push_back(data_url_part(image, 1));
  return payloads;
}

}  // namespace brackmoor::providers
