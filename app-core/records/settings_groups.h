// The workspace's groups of numeric and switch settings: context handling,
// tool execution, subagents and usage limits.
#pragma once

#include "common/json/record_reader.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>

namespace brackmoor::core {

namespace bj = boost::json;

struct ContextSettings {
  std::uint32_t threshold = 70;  ///< "threshold": percent of the context window that starts a compaction
  bool auto_compact = true;      ///< "autoCompact"
  bool retrieval = true;         ///< "retrieval"
  /// Members the record does not name, in stored order.
  bj::object extra;
  friend bool operator==(const ContextSettings&, const ContextSettings&) = default;
};

struct ExecutionSettings {
  std::uint32_t max_tool_calls_between_updates = 30;  ///< "maxToolCallsBetweenUpdates"
  bool detect_loops = true;                           ///< "detectLoops"
  /// Members the record does not name, in stored order.
  bj::object extra;
  friend bool operator==(const ExecutionSettings&, const ExecutionSettings&) = default;
};

struct SubagentSettings {
  bool enabled = false;              ///< "enabled": the agent tools are offered
  std::uint32_t max_concurrent = 2;  ///< "maxConcurrent"
  /// Members the record does not name, in stored order.
  bj::object extra;
  friend bool operator==(const SubagentSettings&, const SubagentSettings&) = default;
};

struct UsageLimits {
  std::uint32_t pause_at_percent = 5;         ///< "pauseAtPercent": allowance percent left that pauses work
  bool smart_auto_complete = false;           ///< "smartAutoComplete"
  std::uint64_t cutoff_default_revision = 2;  ///< "cutoffDefaultRevision": the defaults' revision
  /// Members the record does not name, in stored order.
  bj::object extra;
  friend bool operator==(const UsageLimits&, const UsageLimits&) = default;
};

// Each group writes its fields in declaration order (numbers as integers),
// then its extra members. Readers give every missing member its default;
// numbers take any whole number in range, also one written as 30.0.
bj::object context_settings_to_value(const ContextSettings& settings);
/// The same members, into either form of record_fields.h.
template <class Fields>
void write_context_settings_fields(Fields& out, const ContextSettings& settings);
common::json::RecordResult<ContextSettings> context_settings_from_value(const bj::value& value,
                                                                        const common::json::RecordPath& path = {});
common::json::RecordResult<ContextSettings> context_settings_from_value(bj::value&& value,
                                                                        const common::json::RecordPath& path = {});

bj::object execution_settings_to_value(const ExecutionSettings& settings);
/// The same members, into either form of record_fields.h.
template <class Fields>
void write_execution_settings_fields(Fields& out, const ExecutionSettings& settings);
common::json::RecordResult<ExecutionSettings> execution_settings_from_value(const bj::value& value,
                                                                            const common::json::RecordPath& path = {});
common::json::RecordResult<ExecutionSettings> execution_settings_from_value(bj::value&& value,
                                                                            const common::json::RecordPath& path = {});

bj::object subagent_settings_to_value(const SubagentSettings& settings);
/// The same members, into either form of record_fields.h.
template <class Fields>
void write_subagent_settings_fields(Fields& out, const SubagentSettings& settings);
common::json::RecordResult<SubagentSettings> subagent_settings_from_value(const bj::value& value,
                                                                          const common::json::RecordPath& path = {});
common::json::RecordResult<SubagentSettings> subagent_settings_from_value(bj::value&& value,
                                                                          const common::json::RecordPath& path = {});

bj::object usage_limits_to_value(const UsageLimits& limits);
/// The same members, into either form of record_fields.h.
template <class Fields>
void write_usage_limits_fields(Fields& out, const UsageLimits& limits);
common::json::RecordResult<UsageLimits> usage_limits_from_value(const bj::value& value,
                                                                const common::json::RecordPath& path = {});
common::json::RecordResult<UsageLimits> usage_limits_from_value(bj::value&& value,
                                                                const common::json::RecordPath& path = {});

}  // namespace brackmoor::core
