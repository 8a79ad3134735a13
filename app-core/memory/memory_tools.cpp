/*
 * Dispatches the model's memory tools and builds the answers for two of them, the handoff and the
 * worker ranking; learning and plain search are passed on to other functions. The chat's project
 * is resolved first, so a tool runs only for a known chat that is not hidden. The handoff joins
 * retrieved matches with stored preferences. The ranking lists the project's records, counts for
 * each configured model the outcomes that match it, and sorts by the result. Workspace data is
 * read in short callbacks that contain no awaits.
 */
#include "app-core/memory/memory_tools.h"

#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/environment/failed_commands.h"
#include "app-core/memory/memory_learning.h"
#include "app-core/memory/memory_retrieval.h"
#include "app-core/memory/project_memory.h"
#include "app-core/records/resolved_model.h"
#include "common/json/json.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>

namespace brackmoor::core {

namespace {

namespace cj = common::json;

// Equal to the largest budget a retrieval accepts. At 300 per match, the default 8 matches cost
// 2,400 and leave 13,600 bytes for content.
constexpr std::size_t kSearchBudget = 16000;
constexpr std::size_t kSearchDefaultLimit = 8;
constexpr std::size_t kHandoffLimit = 8;
// Smaller than a search's budget: 8 matches cost 2,400 before content, which leaves 9,600 bytes
// for their text.
constexpr std::size_t kHandoffBudget = 12000;
constexpr std::size_t kHandoffPreferences = 30;
constexpr std::size_t kRecommendedCandidates = 20;

// A candidate's score: integers converted, other values +0.0.
double score_of(const bj::value& candidate) {
  const bj::value* score = candidate.is_object() ? candidate.get_object().if_contains("score") : nullptr;
  if (score == nullptr) return 0.0;
  if (score->is_double()) return score->get_double();
  if (score->is_int64()) return static_cast<double>(score->get_int64());
  if (score->is_uint64()) return static_cast<double>(score->get_uint64());
  return 0.0;
}

// The bits of a double ordered as IEEE 754 totalOrder orders the values.
std::int64_t total_order_key(double value) {
  auto bits = std::bit_cast<std::int64_t>(value);
  // Flipping all bits but the sign reverses the order of negative values, whose raw bits grow with
  // magnitude. So -2.0 sorts below -1.0, and -0.0 becomes key -1, just below the 0 of +0.0.
  if (bits < 0) bits ^= std::numeric_limits<std::int64_t>::max();
  return bits;
}

// Walks the messages backwards and returns a copy, so the text stays valid after the workspace
// read ends. An unknown chat, or one without a user message, gives an empty string.
std::string latest_user_prompt(AppCore& core, std::string_view chat_id) {
  return read_workspace(core, [&](const WorkspaceState& workspace) {
    const Chat* chat = find_chat(workspace, chat_id);
    if (chat == nullptr) return std::string();
    for (auto message = chat->messages.rbegin(); message != chat->messages.rend(); ++message) {
      if (message->role == "user") return message->content;
    }
    return std::string();
  });
}

bj::array project_preferences(const WorkspaceState& workspace, std::string_view project_id) {
  bj::array preferences;
  for (const bj::value& specific : workspace.specifics) {
    // Counts the preferences kept, not those looked at, so entries of other projects do not use up
    // the 30 places.
    if (preferences.size() == kHandoffPreferences) break;
    const bj::object* fields = specific.if_object();
    if (fields == nullptr) continue;
    // Keeps an entry that is global or belongs to this project. A missing member compares as an
    // empty optional and equals neither.
    if (cj::string_member(*fields, "scope") != std::optional<std::string_view>("global") &&
        cj::string_member(*fields, "projectId") != std::optional<std::string_view>(project_id)) {
      continue;
    }
    preferences.push_back(bj::object{{"scope", cj::member_or_null(*fields, "scope")},
                                     {"text", cj::member_or_null(*fields, "text")}});
  }
  return preferences;
}

Task<Result<bj::value>> memory_handoff(AppCore& core, std::string chat_id, std::string project_id,
                                       const bj::object& args) {
  const auto given = cj::string_member(args, "query");
  // The latest prompt stands in only when "query" is missing or not a string; an empty string that
  // was given is used as it is.
  std::string query = given ? std::string(*given) : latest_user_prompt(core, chat_id);
  auto retrieved = co_await retrieve_project_memory(core, chat_id, query, kHandoffLimit, kHandoffBudget);
  if (!retrieved) co_return std::unexpected(std::move(retrieved.error()));
  const bj::value* matches = retrieved->is_object() ? retrieved->get_object().if_contains("matches") : nullptr;
  bj::object handoff;
  handoff.reserve(5);
  handoff.emplace("projectId", project_id);
  handoff.emplace("currentIntent", query);
  // Read after the retrieval's await, so the preferences are those in the workspace once the
  // evidence is in.
  handoff.emplace("preferences", read_workspace(core, [&](const WorkspaceState& workspace) {
                    return project_preferences(workspace, project_id);
                  }));
  handoff.emplace("evidence", matches ? *matches : bj::value(nullptr));
  handoff.emplace("instruction", kHandoffInstructionText);
  co_return bj::value(std::move(handoff));
}

// Sums up one model's outcomes. `evidence` must already be narrowed to the records that match this
// model, because each one counts here.
bj::object worker_candidate(const Provider& provider, const ModelInfo& model, const bj::array& evidence) {
  std::uint64_t accepted = 0;
  bj::array ids;
  for (const bj::value& record : evidence) {
    boost::system::error_code ignored;
    const bj::value* verdict = record.find_pointer("/metadata/verdict", ignored);
    if (verdict && verdict->is_string() && verdict->get_string() == "accepted") ++accepted;
    // A record without an id still adds a null, so "evidenceIds" stays as long as "evidenceCount"
    // says.
    ids.push_back(record.is_object() ? cj::member_or_null(record.get_object(), "id") : bj::value(nullptr));
  }
  const std::uint64_t count = evidence.size();
  bj::object candidate;
  candidate.reserve(10);
  candidate.emplace("providerId", provider.id);
  candidate.emplace("modelId", model.id);
  candidate.emplace("name", model.name.empty() ? model.id : model.name);
  candidate.emplace("accepted", accepted);
  // Whatever is not "accepted" lands here, including a record with another verdict or none.
  candidate.emplace("failed", count - accepted);
  candidate.emplace("evidenceCount", count);
  // The added 1 and 2 pull small samples towards one half: 3 accepted of 4 gives 4/6, about 0.67,
  // 1 of 1 gives 2/3, and no evidence gives 0.5 instead of a division by zero.
  candidate.emplace("score", static_cast<double>(accepted + 1) / static_cast<double>(count + 2));
  candidate.emplace("scoreType", "heuristic");
  candidate.emplace("qualityStatus", count > 0 ? "observed" : "unproven");
  candidate.emplace("evidenceIds", std::move(ids));
  return candidate;
}

Task<Result<bj::value>> recommend_worker(AppCore& core, std::string chat_id, std::string project_id,
                                         const bj::object& args) {
  // Loaded before the workspace read below, because the await cannot happen inside that callback.
  auto listed = co_await load_project_memory(core, std::string("list"), project_id, chat_id, bj::object());
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  const bj::value* found = listed->is_object() ? listed->get_object().if_contains("records") : nullptr;
  // A listing without a "records" array counts as no evidence: the models are still listed, as
  // "unproven" with a score of 0.5.
  const bj::array records = found && found->is_array() ? found->get_array() : bj::array();
  const std::string category(cj::string_member(args, "category").value_or("code"));
  co_return read_workspace(core, [&](const WorkspaceState& workspace) -> Result<bj::value> {
    const std::optional<ResolvedModel> resolved = resolve_chat_model(workspace, find_chat(workspace, chat_id));
    std::vector<bj::value> candidates;
    for (const Provider& provider : workspace.providers) {
      for (const ModelInfo& model : provider.models) {
        // Code work needs a model with tools; for any other category models without them are
        // ranked too.
        if (category == "code" && !model.tools) continue;
        bj::array evidence;
        for (const bj::value& record : records) {
          if (memory_matches_outcome(model.id, provider, category, record)) evidence.push_back(record);
        }
        candidates.emplace_back(worker_candidate(provider, model, evidence));
      }
    }
    // Stable, so equal candidates stay in the workspace's order of providers and models. The cut
    // to 20 comes after the sort and therefore drops the lowest ranked.
    std::ranges::stable_sort(candidates, candidate_precedes);
    bj::array kept;
    for (std::size_t i = 0; i < candidates.size() && i < kRecommendedCandidates; ++i) kept.push_back(candidates[i]);
    bj::object answer;
    answer.reserve(5);
    answer.emplace("category", category);
    answer.emplace("candidates", std::move(kept));
    // Reports the model the chat resolves to now, which need not be among the candidates; null
    // when none resolves.
    if (resolved) {
      answer.emplace("selected", bj::object{{"providerId", resolved->provider.id},
                                            {"modelId", resolved->model.id},
                                            {"effort", resolved->effort}});
    } else {
      answer.emplace("selected", nullptr);
    }
    // Holds because the ranking only reads the workspace and leaves the chat's model as it was.
    answer.emplace("selectionChanged", false);
    answer.emplace("basis", kRecommendationBasisText);
    return bj::value(std::move(answer));
  });
}

}  // namespace

// The amount of evidence outweighs the score: 5 accepted of 10 (score 0.5) comes before 2 of 2
// (score 0.75). Candidates with a readable count precede those without, and the score decides only
// between equal counts or two missing ones. The comparison stays a strict ordering, as the sort
// requires.
bool candidate_precedes(const bj::value& a, const bj::value& b) {
  const auto count = [](const bj::value& candidate) {
    return cj::as_u64_id(candidate.is_object() ? candidate.get_object().if_contains("evidenceCount") : nullptr);
  };
  const auto a_count = count(a);
  const auto b_count = count(b);
  if (a_count && !b_count) return true;
  if (!a_count && b_count) return false;
  if (a_count && b_count && *a_count != *b_count) return *a_count > *b_count;
  return total_order_key(score_of(a)) > total_order_key(score_of(b));
}

Task<Result<bj::value>> run_project_memory_tool(AppCore& core, std::string chat_id, std::string tool,
                                                bj::object args) {
  // Checked ahead of the tool name, so an unknown or hidden chat gives its own error even for a
  // tool that does not exist.
  auto project = memory_chat_project(core, chat_id);
  if (!project) co_return std::unexpected(std::move(project.error()));
  if (tool == "learn_project_memory") co_return co_await learn_project_memory(core, std::move(chat_id), std::move(args));
  if (tool == "search_project_memory") {
    const std::string query(cj::string_member(args, "query").value_or(""));
    // A limit that is missing or cannot be read as an unsigned integer becomes 8.
    const std::size_t limit = cj::as_u64_id(args.if_contains("limit")).value_or(kSearchDefaultLimit);
    co_return co_await retrieve_project_memory(core, std::move(chat_id), query, limit, kSearchBudget);
  }
  if (tool == "project_memory_handoff") co_return co_await memory_handoff(core, std::move(chat_id), *project, args);
  if (tool == "recommend_project_worker") {
    co_return co_await recommend_worker(core, std::move(chat_id), *project, args);
  }
  co_return std::unexpected(CoreError::invalid(std::string(kUnknownMemoryToolText)));
}

}  // namespace brackmoor::core
