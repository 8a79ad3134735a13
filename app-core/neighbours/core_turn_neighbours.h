// The turn's neighbours as the engine hands them to the core: the fixed
// instruction notes, the loop guard, the context layers, the message flow, approvals and questions, and the Multi-Model
// records, each answered by the part that owns it.
#pragma once

#include "app-core/core/turn_neighbours.h"

namespace brackmoor::core {

class CoreTurnNeighbours final : public TurnNeighbours {
 public:
  std::string base_instructions(const bj::value& host_environment, std::string_view assistant_name,
                                std::string_view user_name, std::string_view project_name,
                                std::string_view working_folder, std::string_view access) override;
  std::string multi_model_instructions(const bj::value& secondary_record, std::string_view note) override;
  std::string latest_assignment_note(const bj::array& jobs) override;
  void check_tool_loop(LoopGuardState& guard, std::string_view tool, const bj::value& arguments,
                       const bj::value& outcome) override;
  std::pair<std::string, bool> clip_layer_to_budget(std::string text, std::uint64_t budget_tokens) override;
  void build_message_flow(Message& message, const bj::object& event) override;
  Task<bool> request_approval(std::shared_ptr<AppCore> core, bj::object request, CancelHandle cancel) override;
  Task<Result<std::optional<bj::object>>> ask_user_questions(std::shared_ptr<AppCore> core, std::string chat_id,
                                                              std::string title, std::string details,
                                                              bj::object request, CancelHandle cancel,
                                                              bool allow_custom) override;
  bj::value message_model_meta(const ResolvedModel& model) override;
  bj::array worker_tool_definitions() override;
  bj::value job_meta_to_value(const SubagentJobSnapshot& job) override;
  void update_message_worker(AppCore& core, std::string_view chat_id, std::string_view message_id,
                             const bj::value& job) override;
  bj::object worker_report_json(const bj::value& job) override;
};

}  // namespace brackmoor::core
