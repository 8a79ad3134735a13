// A subagent registry whose jobs the test sets and whose stops it records.
#pragma once

#include "app-core/core/core_names.h"
#include "app-core/core/subagent_service.h"

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core::testing {

/// A subagent registry whose jobs the test sets and whose stops it records;
/// every stop is refused as already finished.
class RecordingSubagents final : public SubagentService {
 public:
  std::vector<SubagentJobSnapshot> list_subagent_jobs(std::string_view parent_chat_id) override;
  Status stop_subagent(std::string_view job_id, std::string_view parent_chat_id) override;

  /// Jobs by parent chat id, in registry order.
  std::map<std::string, std::vector<SubagentJobSnapshot>> jobs;
  /// "job@parent" of each stop asked for, in order.
  std::vector<std::string> stops;

 private:
  std::mutex mutex_;
};

}  // namespace brackmoor::core::testing
