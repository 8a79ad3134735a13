// The settings groups: reading and writing.
#include "app-core/records/settings_groups.h"

#include "app-core/records/field_readers.h"
#include "app-core/records/record_fields.h"

namespace brackmoor::core {
namespace {

using namespace detail;

// Converts four settings groups between JSON objects and structs, with one shared reader and one
// field writer per group. Each group pairs an enum with a key array: the enum values are indexes
// into the array, so both must keep the same order. Reading goes from a public from_value overload
// through a small adapter into read_group, which checks the object, matches the keys and calls
// back to convert the known members. Writing goes through a template that fills either a JSON tree
// or text. Members with unknown keys travel in `extra`, so a read followed by a write keeps them.
struct ContextField {
  enum : std::size_t { kThreshold, kAutoCompact, kRetrieval };
};
// Position carries the meaning: "autoCompact" is found at index 1, which is kAutoCompact. A key
// inserted without its enumerator at the same place would send later members to the wrong fields.
constexpr std::array<std::string_view, 3> kContextKeys = {"threshold", "autoCompact", "retrieval"};

struct ExecutionField {
  enum : std::size_t { kMaxToolCalls, kDetectLoops };
};
constexpr std::array<std::string_view, 2> kExecutionKeys = {"maxToolCallsBetweenUpdates", "detectLoops"};

struct SubagentField {
  enum : std::size_t { kSubagentsEnabled, kMaxConcurrent };
};
constexpr std::array<std::string_view, 2> kSubagentKeys = {"enabled", "maxConcurrent"};

struct UsageField {
  enum : std::size_t { kPauseAtPercent, kSmartAutoComplete, kCutoffDefaultRevision };
};
constexpr std::array<std::string_view, 3> kUsageKeys = {"pauseAtPercent", "smartAutoComplete", "cutoffDefaultRevision"};

// Reads one group: `set(group, field index, value)` converts a named field.
template <class T, std::size_t N, class V, class Set>
cj::RecordResult<T> read_group(V& value, const cj::RecordPath& path, std::string_view expected,
                               const std::array<std::string_view, N>& keys, Set set) {
  // Holds a pointer inside an expected, hence the double dereference in the loop. A value that is
  // not an object ends the read here.
  auto object = record_object(value, expected);
  if (!object) return std::unexpected(std::move(object.error()));
  // Works from the path and not from `value`, since a parsed object holds each key once and has
  // already lost any repeats. A caller that leaves the path at its default therefore gets no
  // report of repeats. Running it first means a repeated key is reported ahead of a member that
  // fails to convert.
  if (Status status = check_duplicates(path, keys); !status) return std::unexpected(std::move(status.error()));
  // Starts from the member initializers, so a missing member needs no handling: {"threshold":50}
  // gives 50 with both switches left true.
  T group;
  for (auto& member : **object) {
    const std::size_t field = key_index(keys, key_of(member));
    // N is the index for "no such key". Skipping `set` here is what lets the callbacks treat their
    // last branch as their last key.
    if (field == N) {
      keep_extra(group.extra, key_of(member), member.value());
      continue;
    }
    // The first member that fails ends the read; the half-filled group is dropped and the error
    // passed on unchanged.
    if (Status status = set(group, field, member.value()); !status) return std::unexpected(std::move(status.error()));
  }
  return group;
}

template <class V>
cj::RecordResult<ContextSettings> read_context(V& value, const cj::RecordPath& path) {
  // The group type must be spelled out because no parameter of read_group mentions it; the other
  // template arguments are deduced.
  return read_group<ContextSettings>(value, path, "struct ContextSettings", kContextKeys,
                                     [](ContextSettings& group, std::size_t field, const bj::value& value) {
                                       switch (field) {
                                         case ContextField::kThreshold:
                                           return set_u32(group.threshold, value);
                                         case ContextField::kAutoCompact:
                                           return set_flag(group.auto_compact, value);
                                         // Can only be kRetrieval, as read_group has already taken
                                         // out unknown keys. A fourth key added without its own
                                         // case would overwrite `retrieval`.
                                         default:
                                           return set_flag(group.retrieval, value);
                                       }
                                     });
}

template <class V>
cj::RecordResult<ExecutionSettings> read_execution(V& value, const cj::RecordPath& path) {
  return read_group<ExecutionSettings>(value, path, "struct ExecutionSettings", kExecutionKeys,
                                       [](ExecutionSettings& group, std::size_t field, const bj::value& value) {
                                         if (field == ExecutionField::kMaxToolCalls)
                                           return set_u32(group.max_tool_calls_between_updates, value);
                                         // Index 1, the one key left. A third key needs a test of
                                         // its own before this line.
                                         return set_flag(group.detect_loops, value);
                                       });
}

template <class V>
cj::RecordResult<SubagentSettings> read_subagents(V& value, const cj::RecordPath& path) {
  return read_group<SubagentSettings>(value, path, "struct SubagentSettings", kSubagentKeys,
                                      [](SubagentSettings& group, std::size_t field, const bj::value& value) {
                                        if (field == SubagentField::kSubagentsEnabled)
                                          return set_flag(group.enabled, value);
                                        // The number comes second in this group, so the fallback
                                        // branch converts a number and not a flag.
                                        return set_u32(group.max_concurrent, value);
                                      });
}

template <class V>
cj::RecordResult<UsageLimits> read_usage(V& value, const cj::RecordPath& path) {
  return read_group<UsageLimits>(value, path, "struct UsageLimits", kUsageKeys,
                                 [](UsageLimits& group, std::size_t field, const bj::value& value) {
                                   switch (field) {
                                     case UsageField::kPauseAtPercent:
                                       return set_u32(group.pause_at_percent, value);
                                     case UsageField::kSmartAutoComplete:
                                       return set_flag(group.smart_auto_complete, value);
                                     // Stands for kCutoffDefaultRevision, the one 64-bit number
                                     // among the groups, hence set_u64 and not set_u32.
                                     default:
                                       return set_u64(group.cutoff_default_revision, value);
                                   }
                                 });
}

}  // namespace

template <class Fields>
void write_context_settings_fields(Fields& out, const ContextSettings& settings) {
  // Room for the named members plus the extras: with 2 extras, 3 + 2 = 5. The order of the calls
  // below is the order of the output, so extras move behind the named members even if they were
  // stored in front of them.
  out.reserve(kContextKeys.size() + settings.extra.size());
  out.value(kContextKeys[ContextField::kThreshold], unsigned_value(settings.threshold));
  out.value(kContextKeys[ContextField::kAutoCompact], settings.auto_compact);
  out.value(kContextKeys[ContextField::kRetrieval], settings.retrieval);
  out.extras(settings.extra);
}
// The header only declares the template, so other source files link against these two
// instantiations. A further kind of Fields needs its own line here, after the definition.
template void write_context_settings_fields(TreeFields&, const ContextSettings&);
template void write_context_settings_fields(TextFields&, const ContextSettings&);

bj::object context_settings_to_value(const ContextSettings& settings) {
  return tree_of([&](TreeFields& out) { write_context_settings_fields(out, settings); });
}

// `value` is const here, so V is deduced as const bj::value and the members are read without being
// changed.
cj::RecordResult<ContextSettings> context_settings_from_value(const bj::value& value, const cj::RecordPath& path) {
  return read_context(value, path);
}

// A named rvalue reference is an lvalue, so V becomes plain bj::value and the reader gets mutable
// members. Callers should not count on the contents of the value afterwards.
cj::RecordResult<ContextSettings> context_settings_from_value(bj::value&& value, const cj::RecordPath& path) {
  return read_context(value, path);
}

template <class Fields>
void write_execution_settings_fields(Fields& out, const ExecutionSettings& settings) {
  out.reserve(kExecutionKeys.size() + settings.extra.size());
  out.value(kExecutionKeys[ExecutionField::kMaxToolCalls], unsigned_value(settings.max_tool_calls_between_updates));
  out.value(kExecutionKeys[ExecutionField::kDetectLoops], settings.detect_loops);
  out.extras(settings.extra);
}
template void write_execution_settings_fields(TreeFields&, const ExecutionSettings&);
template void write_execution_settings_fields(TextFields&, const ExecutionSettings&);

bj::object execution_settings_to_value(const ExecutionSettings& settings) {
  return tree_of([&](TreeFields& out) { write_execution_settings_fields(out, settings); });
}

cj::RecordResult<ExecutionSettings> execution_settings_from_value(const bj::value& value, const cj::RecordPath& path) {
  return read_execution(value, path);
}

cj::RecordResult<ExecutionSettings> execution_settings_from_value(bj::value&& value, const cj::RecordPath& path) {
  return read_execution(value, path);
}

template <class Fields>
void write_subagent_settings_fields(Fields& out, const SubagentSettings& settings) {
  out.reserve(kSubagentKeys.size() + settings.extra.size());
  out.value(kSubagentKeys[SubagentField::kSubagentsEnabled], settings.enabled);
  out.value(kSubagentKeys[SubagentField::kMaxConcurrent], unsigned_value(settings.max_concurrent));
  out.extras(settings.extra);
}
template void write_subagent_settings_fields(TreeFields&, const SubagentSettings&);
template void write_subagent_settings_fields(TextFields&, const SubagentSettings&);

bj::object subagent_settings_to_value(const SubagentSettings& settings) {
  return tree_of([&](TreeFields& out) { write_subagent_settings_fields(out, settings); });
}

cj::RecordResult<SubagentSettings> subagent_settings_from_value(const bj::value& value, const cj::RecordPath& path) {
  return read_subagents(value, path);
}

cj::RecordResult<SubagentSettings> subagent_settings_from_value(bj::value&& value, const cj::RecordPath& path) {
  return read_subagents(value, path);
}

template <class Fields>
void write_usage_limits_fields(Fields& out, const UsageLimits& limits) {
  out.reserve(kUsageKeys.size() + limits.extra.size());
  out.value(kUsageKeys[UsageField::kPauseAtPercent], unsigned_value(limits.pause_at_percent));
  out.value(kUsageKeys[UsageField::kSmartAutoComplete], limits.smart_auto_complete);
  out.value(kUsageKeys[UsageField::kCutoffDefaultRevision], unsigned_value(limits.cutoff_default_revision));
  out.extras(limits.extra);
}
template void write_usage_limits_fields(TreeFields&, const UsageLimits&);
template void write_usage_limits_fields(TextFields&, const UsageLimits&);

bj::object usage_limits_to_value(const UsageLimits& limits) {
  return tree_of([&](TreeFields& out) { write_usage_limits_fields(out, limits); });
}

// An empty object is a valid record: it reads as 5, false and 2, the defaults of UsageLimits.
cj::RecordResult<UsageLimits> usage_limits_from_value(const bj::value& value, const cj::RecordPath& path) {
  return read_usage(value, path);
}

cj::RecordResult<UsageLimits> usage_limits_from_value(bj::value&& value, const cj::RecordPath& path) {
  return read_usage(value, path);
}

}  // namespace brackmoor::core
