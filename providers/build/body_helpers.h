// What the request-body builders of the four wire styles share: the effort
// check, copying members as they are, and reading data URLs.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <string_view>

namespace brackmoor::providers {

struct RequestModelSettings;

/// True when `effort` equals one of the model's effort names byte for byte;
/// only such an effort is sent as a reasoning or thinking setting.
bool effort_offered(const RequestModelSettings& settings, std::string_view effort);

/// The truth rule of `json_truthy` for a member that may be absent (false).
bool member_truthy(const boost::json::value* member);
/// True when the member is present and is exactly the text `text`.
bool member_is_text(const boost::json::value* member, std::string_view text);
/// True when the member is present and is an array with at least one element.
bool member_non_empty_array(const boost::json::value* member);

/// Inserts a deep copy of `value` under `key` when there is a value (absent is
/// a null pointer; a JSON null is a value); otherwise leaves `object` as it is.
void copy_member_if_present(boost::json::object& object, std::string_view key, const boost::json::value* value);

/// A message's content with its images: {"type": `text_type`, "text": the
/// content when present}, then one part per image made by `map_images`.
boost::json::array text_and_image_parts(std::string_view text_type, const boost::json::value* content,
                                        const boost::json::array& images,
                                        void (*map_images)(const boost::json::array&, boost::json::array&));
/// Writes "tools", the definitions each mapped by `map_tools`, when at least
/// one tool is offered; otherwise leaves `body` as it is.
void put_tools(boost::json::object& body, const boost::json::array& definitions,
               void (*map_tools)(const boost::json::array&, boost::json::array&));
/// A tool result: {"type": `type`, `id_key`: the message's "tool_call_id",
/// `content_key`: its "content"}, each of the last two when present.
boost::json::object tool_result_object(const boost::json::value& message, std::string_view type,
                                       std::string_view id_key, std::string_view content_key);

/// Part `n` (counting from 0) of a text split at every comma, as a new text;
/// null when `value` is not a text or has fewer than n + 1 parts.
boost::json::value data_url_part(const boost::json::value& value, std::size_t n);
/// `data_url_part` 1 of each image in order: the payloads of data URLs.
boost::json::array data_url_payloads(const boost::json::array& images);

}  // namespace brackmoor::providers
