#include "engine/method_list.h"

#include "app-core/core/dispatch.h"
#include "app-core/mutate/mutation.h"
#include "common/async/blocking_pool.h"
#include "engine/subsystems.h"

#include <string>
#include <vector>

namespace brackmoor::engine {

int print_method_list(std::FILE* out) {
  // The subsystems are built as at start, over shared parts that are never
  // used: building one only copies them into its rows' handlers.
  common::async::BlockingPool pool(1);
  SubsystemStart start;
  start.blocking_pool = &pool;
  std::vector<core::Subsystem> subsystems;
  for (const auto& factory : engine_subsystems()) subsystems.push_back(factory(start));
  auto tables = core::build_core_tables(std::move(subsystems));
  if (!tables) {
    std::fprintf(stderr, "%s\n", tables.error().display().c_str());
    return 1;
  }
  for (const std::string& name : (*tables)->request_names()) std::fprintf(out, "method %s\n", name.c_str());
  for (std::string_view name : core::mutation_operation_names()) {
    std::fprintf(out, "mutation %.*s\n", static_cast<int>(name.size()), name.data());
  }
  return std::fflush(out) == 0 ? 0 : 1;
}

}  // namespace brackmoor::engine
