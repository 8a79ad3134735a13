/*
 * Picks providers by exact, case-sensitive comparison of their settings, and looks for one tool by
 * name.
 */
#include "providers/local_tools/protocol_selection.h"

#include "providers/local_tools/message_fields.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <algorithm>

namespace brackmoor::providers {

bool uses_local_tool_protocol(const Provider& provider) {
  // Any mode but "cloud" will do here, even an empty one, whereas a "chat" server must say
  // "local".
  if (provider.protocol == "ollama" && provider.mode != "cloud") return true;
  if (provider.mode != "local" || provider.protocol != "chat") return false;
  const std::string& kind = provider.kind;
  return kind == "zeredazad" || kind == "lmstudio" || kind == "llamacpp" || kind == "vllm";
}

bool offers_list_files(const boost::json::array& tools) {
  return std::ranges::any_of(tools, [](const boost::json::value& tool) {
    return member_or_null(tool, "name") == "list_files";
  });
}

}  // namespace brackmoor::providers
