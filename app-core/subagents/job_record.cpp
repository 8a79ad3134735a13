/*
 * Reads job records back from JSON and applies the bounds that keep them small. Reading is driven
 * by a key table whose positions serve as switch cases and as bits of a set of keys seen, which
 * later shows what is missing. Clipping and pruning work on values the caller already holds and
 * touch no table or file themselves.
 */
#include "app-core/subagents/job_record.h"

#include "common/json/json.h"
#include "common/text/text.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <bitset>

namespace brackmoor::core {

namespace {

namespace json = common::json;

// The position of a key is its case number in deserialize_job_meta and its bit in `seen`.
// Inserting or moving a key means renumbering the switch, the list of required positions and the
// error text's choice of type.
constexpr std::array<std::string_view, 21> kJobKeys = {
    "id",     "parentChatId", "projectId",  "chatId",       "name",    "status",    "startedAt",
    "finishedAt", "result",   "resultTruncated", "resultCharacters", "error", "mode", "role",
    "providerId", "providerName", "modelId", "modelName", "effort", "assignment", "details"};

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string wrong_type(std::string_view key, std::string_view wanted) {
  return "invalid type for field `" + std::string(key) + "`: expected " + std::string(wanted);
}

// JSON integers may arrive as signed or unsigned, so both kinds are taken. A signed 5 gives 5; -1
// and any double, even a whole one, give nothing.
std::optional<std::uint64_t> unsigned_of(const bj::value& value) {
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
  return std::nullopt;
}

}  // namespace

std::expected<SubagentJobSnapshot, std::string> deserialize_job_meta(const bj::value& value) {
  const bj::object* object = value.if_object();
  if (!object) return std::unexpected(std::string("invalid type: expected a subagent job object"));
  SubagentJobSnapshot job;
  std::bitset<kJobKeys.size()> seen;
  for (const auto& member : *object) {
    const auto known = std::find(kJobKeys.begin(), kJobKeys.end(), std::string_view(member.key()));
    // Passing over unknown keys lets a record with additional members still be read.
    if (known == kJobKeys.end()) continue;
    const auto index = static_cast<std::size_t>(known - kJobKeys.begin());
    const std::string_view key = *known;
    if (seen.test(index)) return std::unexpected("duplicate field `" + std::string(key) + "`");
    seen.set(index);
    const bj::value& field = member.value();
    // Refuses null, unlike optional_text below, which takes null as a value left out and keeps the
    // field empty.
    auto text = [&](std::string& out) -> bool {
      if (!field.is_string()) return false;
      out = std::string(field.get_string());
      return true;
    };
    auto optional_text = [&](std::optional<std::string>& out) -> bool {
      if (field.is_null()) return true;
      if (!field.is_string()) return false;
      out = std::string(field.get_string());
      return true;
    };
    bool ok = true;
    switch (index) {
      case 0: ok = text(job.id); break;
      case 1: ok = text(job.parent_chat_id); break;
      case 2: ok = text(job.project_id); break;
      case 3: ok = text(job.chat_id); break;
      case 4: ok = text(job.name); break;
      case 5: ok = text(job.status); break;
      case 6: ok = text(job.started_at); break;
      case 7: ok = optional_text(job.finished_at); break;
      case 8: ok = optional_text(job.result); break;
      case 9:
        ok = field.is_bool();
        if (ok) job.result_truncated = field.get_bool();
        break;
      case 10: {
        auto count = unsigned_of(field);
        ok = count.has_value();
        if (ok) job.result_characters = *count;
        break;
      }
      case 11: ok = optional_text(job.error); break;
      case 12:
        // Null keeps the default that the snapshot was built with.
        ok = field.is_null() || text(job.mode);
        break;
      case 13: ok = optional_text(job.role); break;
      case 14: ok = optional_text(job.provider_id); break;
      case 15: ok = optional_text(job.provider_name); break;
      case 16: ok = optional_text(job.model_id); break;
      case 17: ok = optional_text(job.model_name); break;
      case 18:
        ok = field.is_null() || text(job.effort);
        break;
      case 19:
        if (!field.is_null()) {
          auto number = unsigned_of(field);
          ok = number.has_value();
          if (ok) job.assignment = *number;
        }
        break;
      case 20:
        // Details may be JSON of any kind, so there is no type to refuse.
        if (!field.is_null()) job.details = field;
        break;
      default: break;
    }
    if (!ok) {
      // Positions 10 and 19 are the counts and 9 is the flag; the other keys that can fail here
      // hold text.
      const bool number = index == 10 || index == 19;
      const bool flag = index == 9;
      return std::unexpected(
          wrong_type(key, number ? "an unsigned integer" : flag ? "a boolean" : "a string"));
    }
  }
  // The keys that have no default: finishedAt and the others past it may be left out.
  for (std::size_t index : {0, 1, 2, 3, 4, 5, 6, 9, 10}) {
    // Reports the first gap in table order: a record lacking both `id` and `name` is refused for
    // `id`.
    if (!seen.test(index)) return std::unexpected(missing(kJobKeys[index]));
  }
  return job;
}

Status check_identifier(std::string_view text, std::string_view label) {
  const std::size_t characters = common::text::count_scalars(text);
  const bool clean = std::none_of(text.begin(), text.end(), [](char c) {
    // The cast matters where char is signed: a byte of a multibyte character would otherwise be
    // negative, fall below 0x20 and be refused as a control character.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  if (characters >= 1 && characters <= 200 && clean) return {};
  return std::unexpected(CoreError::invalid(std::string(label) +
                                            " must be a nonempty identifier under 200 characters."));
}

std::string clip_job_result(std::string_view text) {
  return std::string(common::text::truncate_scalars(text, kJobResultCharacters));
}

std::optional<bj::value> clip_job_details(std::optional<bj::value> details) {
  if (!details) return std::nullopt;
  if (json::measure(*details, kJobDetailsBytes)) return details;
  // Oversized details are replaced as a whole, since cutting their text would leave broken JSON.
  return bj::value(bj::object{{"clipped", true}});
}

std::vector<std::string> jobs_to_prune(const std::vector<const SubagentJobSnapshot*>& jobs) {
  // Pairs of finish time and id, as views into the callers' records, which must therefore stay
  // unchanged until the ids are copied out.
  std::vector<std::pair<std::string_view, std::string_view>> finished;
  for (const SubagentJobSnapshot* job : jobs) {
    if (is_working_subagent_status(job->status)) continue;
    finished.emplace_back(job->finished_at ? std::string_view(*job->finished_at) : std::string_view(), job->id);
  }
  if (finished.size() <= kKeptFinishedJobs) return {};
  // Pairs compare by time first and by id on a tie. The times are compared as text, so their order
  // is that of time only while they share one sortable format.
  std::stable_sort(finished.begin(), finished.end());
  std::vector<std::string> ids;
  // The early return above keeps this subtraction from wrapping. With 203 finished jobs the first
  // 3 are named; working jobs neither count nor appear.
  for (std::size_t i = 0; i < finished.size() - kKeptFinishedJobs; ++i) ids.emplace_back(finished[i].second);
  return ids;
}

}  // namespace brackmoor::core
