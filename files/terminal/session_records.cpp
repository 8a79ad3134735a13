#include "files/terminal/session_records.h"

#include <boost/json/value.hpp>

#include <utility>

namespace brackmoor::files {

namespace bj = boost::json;

namespace {

std::int64_t signed_exit_code(std::uint32_t code) { return static_cast<std::int32_t>(code); }

std::string_view event_kind_text(NativeSessionEvent::Kind kind) {
  switch (kind) {
    case NativeSessionEvent::Kind::Data:
      return "data";
    case NativeSessionEvent::Kind::State:
      return "state";
    case NativeSessionEvent::Kind::Exit:
      return "exit";
  }
  return "data";
}

}  // namespace

std::string_view session_status_text(SessionStatus status) noexcept {
  switch (status) {
    case SessionStatus::Starting:
      return "starting";
    case SessionStatus::Running:
      return "running";
    case SessionStatus::Stopping:
      return "stopping";
    case SessionStatus::Stopped:
      return "stopped";
    case SessionStatus::Exited:
      return "exited";
  }
  return "starting";
}

bool is_live_status(SessionStatus status) noexcept {
  return status == SessionStatus::Starting || status == SessionStatus::Running || status == SessionStatus::Stopping;
}

bj::object serialize_session_metadata(const SessionMetadata& metadata) {
  bj::object object;
  object.emplace("id", metadata.id);
  object.emplace("projectId", metadata.project_id);
  object.emplace("projectPath", metadata.project_path);
  object.emplace("executable", metadata.executable);
  object.emplace("version", metadata.version ? bj::value(*metadata.version) : bj::value());
  object.emplace("status", session_status_text(metadata.status));
  object.emplace("startedAt", metadata.started_at);
  object.emplace("endedAt", metadata.ended_at ? bj::value(*metadata.ended_at) : bj::value());
  object.emplace("exitCode", metadata.exit_code ? bj::value(signed_exit_code(*metadata.exit_code)) : bj::value());
  return object;
}

NativeSessionEvent new_data_event(const SessionMetadata& metadata, std::string text) {
  return NativeSessionEvent{.kind = NativeSessionEvent::Kind::Data,
                            .id = metadata.id,
                            .project_id = metadata.project_id,
                            .data = std::move(text),
                            .session = std::nullopt,
                            .exit_code = std::nullopt};
}

NativeSessionEvent new_state_event(const SessionMetadata& metadata) {
  return NativeSessionEvent{.kind = NativeSessionEvent::Kind::State,
                            .id = metadata.id,
                            .project_id = metadata.project_id,
                            .data = std::nullopt,
                            .session = metadata,
                            .exit_code = std::nullopt};
}

NativeSessionEvent new_exit_event(const SessionMetadata& metadata) {
  return NativeSessionEvent{.kind = NativeSessionEvent::Kind::Exit,
                            .id = metadata.id,
                            .project_id = metadata.project_id,
                            .data = std::nullopt,
                            .session = metadata,
                            .exit_code = metadata.exit_code};
}

bj::object serialize_native_session_event(const NativeSessionEvent& event) {
  bj::object object;
  object.emplace("type", "claude-native");
  object.emplace("kind", event_kind_text(event.kind));
  object.emplace("id", event.id);
  object.emplace("projectId", event.project_id);
  if (event.data) object.emplace("data", *event.data);
  if (event.session) object.emplace("session", serialize_session_metadata(*event.session));
  if (event.exit_code) object.emplace("exitCode", signed_exit_code(*event.exit_code));
  return object;
}

}  // namespace brackmoor::files
