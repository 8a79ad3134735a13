// The texts the chat index stores for a message's saved tool results and
// attachments, so that a search finds them beside the messages.
#pragma once

#include <boost/json/fwd.hpp>

#include <string>
#include <string_view>

namespace brackmoor::records {

/// "Saved tool result {id}: {tool}\n{preview}\nUse read_tool_result for the
/// saved original; storage capped: {yes|no}".
std::string tool_result_summary(const boost::json::object& result);

/// The summary of a "file" attachment: the read-only form, or the cloud
/// working copy form when "/cloud/mode" is "edit".
std::string file_attachment_summary(const boost::json::object& attachment);

/// The summary of an image (any other kind) with its description, text
/// recognition and notes, defaults filled in.
std::string image_attachment_summary(const boost::json::object& attachment);

}  // namespace brackmoor::records
