/*
 * Turns lists of tool definitions and images into the JSON objects a request body carries. Each
 * public mapper hands append_mapped a small filler; the template loops over the input, makes an
 * empty object, lets the filler add members and moves the result to the end of the output list.
 * Members keep their order of insertion, so the order of statements in a filler decides the text
 * on the wire.
 */
#include "providers/build/wire_parts.h"

#include "providers/api/json_fields.h"
#include "providers/build/body_helpers.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <utility>

namespace brackmoor::providers {

namespace bj = boost::json;

namespace wire_parts_local {

// Appends one new object per element, filled by `fill` with room for
// `members` members.
template <class Fill>
void append_mapped(const bj::array& elements, bj::array& out, std::size_t members, Fill fill) {
  // The two lists must be different arrays, since appending can move the elements being looped
  // over.
  for (const bj::value& element : elements) {
    // Sharing the output list's storage lets the finished object be moved in; with another memory
    // resource the move would become a deep copy.
    bj::object mapped(out.storage());
    mapped.reserve(members);
    fill(element, mapped);
    out.emplace_back(std::move(mapped));
  }
}

}  // namespace wire_parts_local

void responses_tool(const bj::array& definitions, bj::array& out) {
  wire_parts_local::append_mapped(definitions, out, 5, [](const bj::value& definition, bj::object& tool) {
    tool.emplace("type", "function");
    if (const bj::object* members = definition.if_object()) {
      // Assigning over "type" keeps its first place: {"name":"f","type":"x"} gives "type":"x",
      // "name":"f", "strict":false. A definition that is no object gives just "type" and "strict".
      for (const auto& member : *members) tool.insert_or_assign(member.key(), member.value());
    }
    // Runs last so that a definition's own "strict" cannot win.
    tool.insert_or_assign("strict", false);
  });
}

void function_tool(const bj::array& definitions, bj::array& out) {
  wire_parts_local::append_mapped(definitions, out, 2, [](const bj::value& definition, bj::object& tool) {
    tool.emplace("type", "function");
    tool.emplace("function", definition);
  });
}

void anthropic_tool(const bj::array& definitions, bj::array& out) {
  wire_parts_local::append_mapped(definitions, out, 3, [](const bj::value& definition, bj::object& tool) {
    copy_member_if_present(tool, "name", find_member(definition, "name"));
    copy_member_if_present(tool, "description", find_member(definition, "description"));
    copy_member_if_present(tool, "input_schema", find_member(definition, "parameters"));
  });
}

void responses_image_part(const bj::array& images, bj::array& out) {
  wire_parts_local::append_mapped(images, out, 2, [](const bj::value& image, bj::object& part) {
    part.emplace("type", "input_image");
    part.emplace("image_url", image);
  });
}

void chat_image_part(const bj::array& images, bj::array& out) {
  wire_parts_local::append_mapped(images, out, 2, [](const bj::value& image, bj::object& part) {
    bj::object url(part.storage());
    url.emplace("url", image);
    part.emplace("type", "image_url");
    part.emplace("image_url", std::move(url));
  });
}

}  // namespace brackmoor::providers
