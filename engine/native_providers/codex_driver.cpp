/*
 * Builds the request for one Codex round from the default server options and the round's input,
 * then passes on the turn's outcome as it stands. Input and host are moved along, so the driver
 * itself keeps no state between rounds.
 */
#include "engine/native_providers/codex_driver.h"

#include "providers/codex/codex_options.h"
#include "providers/codex/codex_turn.h"

#include <utility>

namespace brackmoor::engine::native_providers_unit {
namespace {

class CodexProgram final : public CodexDriver {
 public:
  common::async::Task<providers::NativeDriverOutcome> run(CodexTurnInput input,
                                                          std::shared_ptr<providers::NativeHost> host) override {
    providers::CodexTurnRequest request;
    request.options = providers::default_codex_server_options();
    request.options.executable = std::move(input.executable);
    // The default home stays when none is given, whereas the executable above is assigned even
    // when empty.
    if (input.codex_home) request.options.codex_home = std::filesystem::path(*input.codex_home);
    request.config = std::move(input.context);
    request.model_id = std::move(input.model_id);
    request.model_efforts = std::move(input.efforts);
    request.effort = std::move(input.effort);
    request.instructions = std::move(input.instructions);
    request.messages = std::move(input.messages);
    request.tools = std::move(input.tools);
    request.cancel = std::move(input.cancel);
    // Moves the receiving end into the request, so that the turn holds it while it runs.
    request.steering.emplace(std::move(input.steering));
    co_return co_await providers::run_codex_turn(std::move(request), std::move(host));
  }
};

}  // namespace

std::shared_ptr<CodexDriver> codex_program_driver() { return std::make_shared<CodexProgram>(); }

}  // namespace brackmoor::engine::native_providers_unit
