// The usage view's host methods: the cost report, its CSV and PDF exports
// to a place the user picks, and the memory figures with the usage summary.
#pragma once

#include "app-core/core/core_effect.h"
#include "app-core/core/chat_workspace.h"
#include "engine/link/desktop_link.h"

#include <boost/json/object.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::core {
class CoreHandleCell;
struct Provider;
struct ModelInfo;
}  // namespace brackmoor::core

namespace brackmoor::records {
struct RecordStores;
}  // namespace brackmoor::records

namespace brackmoor::services {
class PrivacyLock;
}  // namespace brackmoor::services

namespace brackmoor::engine::usage_costs_unit {

/// The model-memory figures of the chat's model in a local Ollama service:
/// {"bytes", "vram", "contextWindow"}, or null for anything else. Never fails.
using ModelMemoryProbe = std::function<Task<bj::value>(core::Provider provider, std::string model_id,
                                                       core::CancelHandle scope)>;

/// What the usage methods work with.
struct UsageActionParts {
  std::shared_ptr<records::RecordStores> stores;
  /// Outlives the actions.
  common::async::BlockingPool* blocking_pool = nullptr;
  DesktopLinkPtr link;
  std::shared_ptr<core::CoreHandleCell> core_cell;
  std::shared_ptr<services::PrivacyLock> privacy_lock;
  ModelMemoryProbe probe_model_memory;
};

Task<Result<core::HostActionOutcome>> usage_report_action(UsageActionParts parts, bj::object args,
                                                          core::HostActionContext context);
Task<Result<core::HostActionOutcome>> usage_csv_action(UsageActionParts parts, bj::object args,
                                                       core::HostActionContext context);
Task<Result<core::HostActionOutcome>> usage_pdf_action(UsageActionParts parts, bj::object args,
                                                       core::HostActionContext context);
Task<Result<core::HostActionOutcome>> metrics_action(UsageActionParts parts, bj::object args,
                                                     core::HostActionContext context);

/// The shell's memory answer read as the metrics answer's first six
/// members ("appBytes" … "modelMemory").
bj::object memory_figures(const bj::value& answer, bj::value model_memory);

/// The model-memory object of an Ollama "/api/ps" answer for `model_id`:
/// the first listed model whose "name", or else "model", is that id.
bj::value model_memory_of(const bj::value& answer, std::string_view model_id);

}  // namespace brackmoor::engine::usage_costs_unit
