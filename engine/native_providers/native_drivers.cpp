/*
 * Assembles the three program drivers; Claude and Codex come from their own factories, while
 * Devin's is a plain pass-through defined here.
 */
#include "engine/native_providers/native_drivers.h"

#include "engine/native_providers/claude_driver.h"
#include "engine/native_providers/codex_driver.h"
#include "providers/devin/devin_round.h"

#include <utility>

namespace brackmoor::engine::native_providers_unit {

namespace native_drivers_local {

// Needs the full definition of DevinRoundInput because run takes it by value; the shared header
// merely declares that type, which is why the round's header is included here.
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
                       .codex = codex_program_driver(),
                       .devin = std::make_shared<native_drivers_local::DevinProgram>()};
}

}  // namespace brackmoor::engine::native_providers_unit
