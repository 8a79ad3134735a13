// Offered tools and image parts in the shape each wire style expects. Each
// mapper appends one element per input element, in order, to a list the
// caller has sized; none of them filters, reorders or fails.
#pragma once

#include <boost/json/fwd.hpp>

namespace brackmoor::providers {

/// Responses style: {"type": "function", every member of the definition in
/// its order, "strict": false} (a repeated key keeps its first place).
void responses_tool(const boost::json::array& definitions, boost::json::array& out);
/// Chat and ollama styles: {"type": "function", "function": the definition}.
void function_tool(const boost::json::array& definitions, boost::json::array& out);
/// Anthropic style: "name", "description" and "input_schema" (from
/// "parameters"), each only when the definition has it.
void anthropic_tool(const boost::json::array& definitions, boost::json::array& out);
/// Responses style: {"type": "input_image", "image_url": the image}.
void responses_image_part(const boost::json::array& images, boost::json::array& out);
/// Chat style: {"type": "image_url", "image_url": {"url": the image}}.
void chat_image_part(const boost::json::array& images, boost::json::array& out);

}  // namespace brackmoor::providers
