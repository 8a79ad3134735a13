#include "engine/native_providers/native_drivers.h"

#include "engine/native_providers/claude_driver.h"
#include "providers/devin/devin_round.h"

#include <utility>

namespace brackmoor::engine {

namespace native_drivers_local {

providers::NativeDriverOutcome unavailable() {
  return std::unexpected(providers::new_provider_error(providers::kProviderErrorInvalid,
                                                       kProviderProgramUnavailableText));
}

/// Codex's road until its driver is here.
class UnavailableCodex final : public CodexDriver {
 public:
  common::async::Task<providers::NativeDriverOutcome> run(CodexTurnInput,
                                                          std::shared_ptr<providers::NativeHost>) override {
    co_return unavailable();
  }
};

class DevinProgram final : public DevinDriver {
 public:
  common::async::Task<providers::NativeDriverOutcome> run(providers::DevinRoundInput input,
                                                          std::shared_ptr<providers::NativeHost> host) override {
    co_return co_await providers::run_devin_round(std::move(input), std::move(host));
  }
};

}  // namespace native_drivers_local

NativeDrivers default_native_drivers() {
  return NativeDrivers{.claude = claude_program_driver(),
                       .codex = std::make_shared<native_drivers_local::UnavailableCodex>(),
                       .devin = std::make_shared<native_drivers_local::DevinProgram>()};
}

}  // namespace brackmoor::engine
