// The engine's diagnostic log: logs/agent-service.log in the profile folder,
// one compact JSON object a line. Records hold fixed words and labels only,
// never request content or error texts. Logging never fails its caller.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace brackmoor::engine {

/// Size past which the current file is set aside as agent-service.log.1.
inline constexpr std::uintmax_t kLogRotateBytes = 262'144;

/// Sets the log folder (profile/"logs") and the version label. The first
/// call wins; creates nothing on disk.
void init_engine_log(const std::filesystem::path& profile, std::string_view version);

/// Writes {"event", "reason"} when the log is set up; otherwise nothing.
void log_engine_event(std::string_view event, std::string_view reason);

/// Adds "at", "pid" and "version" and appends the record as one line. A
/// line raised while this thread is already writing one is dropped.
void write_log_line(boost::json::object record);

/// True once init_engine_log has run.
bool engine_log_ready();

/// Keeps ASCII letters and digits and "-./\_", at most `max_kept` of them.
std::string sanitize_log_label(std::string_view text, std::size_t max_kept);
/// Keeps ASCII letters and digits and "+-.", at most 40 of them.
std::string sanitize_version_label(std::string_view text);

/// One word of a fixed set for a message's "type" value ("other" otherwise).
std::string_view message_type_label(const boost::json::value* type);
/// "asset", "pet-invoke", "main-invoke" or "other" for a whole message.
std::string_view request_label(const boost::json::object& message);

}  // namespace brackmoor::engine
