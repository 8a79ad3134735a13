/*
 * Registers the usage view's four host methods as one unit. Opening it gathers the shared services
 * into one UsageActionParts, adds the model probe if an HTTP client can be built, and copies the
 * parts into a handler for each method. The report and export rows are marked internal, while the
 * metrics row carries an update gate instead.
 */
#include "engine/usage_costs/usage_costs_unit.h"

#include "engine/provider_runtime/provider_credentials.h"
#include "engine/provider_runtime/provider_runtime.h"
#include "engine/unit/unit_spec.h"
#include "engine/usage_costs/model_memory_probe.h"
#include "engine/usage_costs/usage_actions.h"
#include "records/record_stores/record_stores.h"

#include <utility>

namespace brackmoor::engine::usage_costs_unit {

namespace {

using UsageAction = Task<Result<core::HostActionOutcome>> (*)(UsageActionParts, bj::object, core::HostActionContext);

core::HostMethodRow usage_row(std::string_view name, const UsageActionParts& parts, UsageAction action) {
  core::HostMethodRow row;
  row.name = name;
  // The handler keeps its own copy of `parts` and copies it again for each call, since it can be
  // called repeatedly. The action takes its arguments by value, so its coroutine does not depend
  // on the handler while suspended.
  row.handler = [parts, action](bj::object args, core::HostActionContext context) {
    return action(parts, std::move(args), std::move(context));
  };
  return row;
}

}  // namespace

Task<Result<core::Unit>> open_usage_costs_unit(const UnitContext& context) {
  auto stores = context.need<records::RecordStores>();
  if (!stores) co_return std::unexpected(std::move(stores.error()));
  UsageActionParts parts{.stores = *stores, .blocking_pool = context.blocking_pool, .link = context.link,
                         .core_cell = context.core_cell, .privacy_lock = context.privacy_lock, .probe_model_memory = {}};
  common::http::ClientOptions options;
  options.trust_store_reader = context.blocking_pool;
  // Without an HTTP client the model's memory is simply unknown.
  if (auto client = providers::build_http_client(options)) {
    // This must come before the rows are built: each row copies `parts`, so a probe set later
    // would not reach "metrics". Left empty, the function tests false there and the model memory
    // is null.
    parts.probe_model_memory = ollama_model_memory_probe(
        std::move(*client), std::make_shared<KeeperCredentialSource>(context.credentials),
        model_client_settings_from_environment());
  }

  core::Unit unit;
  // The report and the exports are core commands at the dispatcher, which
  // gates them; they reach the host as its internal actions.
  for (const auto& [name, action] : {std::pair<std::string_view, UsageAction>{"usage-report", usage_report_action},
                                     std::pair<std::string_view, UsageAction>{"usage-export-csv", usage_csv_action},
                                     std::pair<std::string_view, UsageAction>{"usage-export-pdf", usage_pdf_action}}) {
    core::HostMethodRow row = usage_row(name, parts, action);
    row.reach = core::HostMethodReach::Internal;
    unit.host_methods.push_back(std::move(row));
  }
  core::HostMethodRow metrics = usage_row("metrics", parts, metrics_action);
  // Assigns the whole gates value, so every gate other than `update` takes its default.
  metrics.gates = {.update = core::UpdateGate::Status};
  unit.host_methods.push_back(std::move(metrics));
  co_return unit;
}


// `needs` has to list what open_usage_costs_unit asks the context for; keep the two in step when a
// service is added.
std::vector<UnitSpec> usage_costs_unit_specs() {
  return {{.name = "usage costs",
           .open = open_usage_costs_unit,
           .needs = services<records::RecordStores>()}};
}

}  // namespace brackmoor::engine::usage_costs_unit
