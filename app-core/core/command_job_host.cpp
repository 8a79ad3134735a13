#include "app-core/core/command_job_host.h"

namespace brackmoor::core {

namespace {

class UnservedCommandJobs final : public CommandJobHost {
 public:
  Task<void> stop_command_jobs(std::string) override { co_return; }
  Task<void> remove_chat_command_jobs(std::vector<std::string>) override { co_return; }
  bool command_jobs_running(std::optional<std::string>) override { return false; }
};

}  // namespace

std::shared_ptr<CommandJobHost> CommandJobHost::unserved(const ServiceRegistry&) {
  return std::make_shared<UnservedCommandJobs>();
}

}  // namespace brackmoor::core
