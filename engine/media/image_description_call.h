// The description's one model call: the chat's own model asked through the
// provider runtime, with a sink that lets nothing of the call act. Tools are
// refused, approvals declined and questions left unanswered; of its events
// only the usage records reach the turn, marked with the chat and project.
#pragma once

#include "app-core/core/turn_event_sink.h"
#include "engine/media/media_service.h"
#include "media/images/image_description.h"

#include <memory>
#include <string>

namespace brackmoor::core {
class ProviderRuntime;
}  // namespace brackmoor::core

namespace brackmoor::engine::media_unit {

inline constexpr const char* kToolsDisabledForDescriptionText = "Tools are disabled for image description.";

/// The sink handed to the description's model call.
class ImageDescriptionSink final : public core::TurnEventSink {
 public:
  ImageDescriptionSink(std::string chat_id, std::string project_id, std::string project_name,
                       std::shared_ptr<core::TurnEventSink> events)
      : chat_id_(std::move(chat_id)),
        project_id_(std::move(project_id)),
        project_name_(std::move(project_name)),
        events_(std::move(events)) {}

  /// A usage record goes on with "chatId", "projectId" and "projectName";
  /// every other event is dropped.
  void emit_event(bj::value event) override;
  Task<std::optional<std::string>> check_command(std::string command) override;
  /// {"error": "Tools are disabled for image description."}; runs nothing.
  Task<bj::value> call_host_tool(std::string name, core::ToolArguments arguments,
                                 std::optional<core::CancelHandle> scope, std::string call_id) override;
  Task<bool> request_approval(bj::object request, core::CancelHandle cancel) override;
  Task<std::optional<bj::object>> ask_questions(bj::object request, core::CancelHandle cancel) override;
  void set_steer_handle(std::shared_ptr<core::SteeringHandle> handle) override;

 private:
  std::string chat_id_;
  std::string project_id_;
  std::string project_name_;
  std::shared_ptr<core::TurnEventSink> events_;
};

/// The chat's model and project as the turn hands them over ("model",
/// "provider", "project" {"id", "name", "path"}), read for the description.
struct DescriptionTurn {
  media::DescriptionModel model;
  media::DescribeCall describe;
};

/// The description's model call over `runtime` for the turn's values; the
/// turn's usage records go to `events`. Invalid when the values name no
/// readable model and provider.
Result<DescriptionTurn> description_turn(std::shared_ptr<core::ProviderRuntime> runtime, const bj::value& turn_values,
                                         std::string chat_id, std::shared_ptr<core::TurnEventSink> events);

}  // namespace brackmoor::engine::media_unit
