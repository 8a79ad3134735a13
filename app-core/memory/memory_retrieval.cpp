/*
 * Finds the project memories that fit a query and trims them to a size budget. A retrieval asks
 * the host for a search and a full list, either now or ahead of time through a prefetch whose
 * request must match exactly. Active records with a recorded operation are put in front of the
 * search matches, and then one pass filters everything and adds up the cost. The chat's project is
 * read at the start and again at the end, because it may change while the coroutine waits.
 */
#include "app-core/memory/memory_retrieval.h"

#include "app-core/core/app_core.h"
#include "app-core/environment/known_command_failure.h"
#include "app-core/memory/project_memory.h"
#include "common/async/oneshot.h"
#include "common/json/json.h"
#include "common/text/text.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

namespace brackmoor::core {

namespace {

namespace cj = common::json;

/// The recorded operations a retrieval puts in front, at the most.
constexpr std::size_t kOperationCandidates = 8;
// Counted in Unicode scalars; a longer query is cut, not refused.
constexpr std::size_t kQueryMaxCharacters = 1000;

bool is_active(const bj::value& item) {
  const bj::object* fields = item.if_object();
  return fields && cj::string_member(*fields, "status") == std::optional<std::string_view>("active");
}

bool has_operation(const bj::value& item) {
  boost::system::error_code ignored;
  // The overload with an error code returns nullptr for a missing path instead of throwing. A null
  // stored there still counts as present.
  return item.find_pointer("/metadata/operation", ignored) != nullptr;
}

// The record as a match: its text as content and its source's chat.
bj::value record_as_match(const bj::value& record) {
  // Works on a copy, so the listed record stays as the host gave it.
  bj::value match = record;
  bj::object& fields = match.get_object();
  fields["content"] = cj::member_or_null(fields, "text");
  const bj::value* source = fields.if_contains("source");
  const bj::object* from = source ? source->if_object() : nullptr;
  // Without a source object both chat members become null, so the match always carries them.
  fields["chatId"] = from ? cj::member_or_null(*from, "chatId") : bj::value(nullptr);
  fields["chatTitle"] = from ? cj::member_or_null(*from, "chatTitle") : bj::value(nullptr);
  return match;
}

// The match must be an object. Content is measured in bytes, and a match without text still costs
// the fixed part, so empty matches cannot pile up for free.
std::size_t match_cost(const bj::value& match) {
  const bj::value* content = match.get_object().if_contains("content");
  return kRetrievalMatchCost + (content && content->is_string() ? content->get_string().size() : 0);
}

using HostAnswers = Result<std::vector<Result<bj::value>>>;

/// What a retrieval asks the host: the search, then the list.
struct RetrievalRequest {
  std::string query;
  std::size_t limit;

  // Both the prefetch and the retrieval build their request here, so the same input gives equal
  // requests. A limit of 0 becomes 1, and a large one the maximum.
  static RetrievalRequest of(std::string_view query, std::size_t limit) {
    RetrievalRequest request{std::string(common::text::truncate_scalars(query, kQueryMaxCharacters)),
                             std::clamp<std::size_t>(limit, 1, kRetrievalMaxMatches)};
    return request;
  }

  // The order is relied on later: answer 0 is read as the search and answer 1 as the list.
  std::vector<MemoryOperation> operations() const {
    bj::object search;
    search.emplace("query", query);
    search.emplace("limit", limit);
    std::vector<MemoryOperation> asked;
    asked.push_back(MemoryOperation{.operation = "search", .args = std::move(search)});
    asked.push_back(MemoryOperation{.operation = "list", .args = bj::object()});
    return asked;
  }
};
// Must equal the number of operations built above, or no prefetched answer would ever count as
// whole.
constexpr std::size_t kRetrievalOperations = 2;

/// Whether the checks passed and the host answered every operation.
bool answered_whole(const HostAnswers& answers) {
  return answers && answers->size() == kRetrievalOperations &&
         std::ranges::all_of(*answers, [](const Result<bj::value>& answer) { return answer.has_value(); });
}

// Takes its parameters by value, so the coroutine owns them while it is suspended; the shared
// pointer keeps the core alive until the answer is there.
Task<HostAnswers> ask_ahead(std::shared_ptr<AppCore> core, RetrievalRequest request, std::string project_id,
                            std::string chat_id) {
  std::vector<MemoryOperation> operations = request.operations();
  co_return co_await ask_project_memories(*core, std::move(operations), std::move(project_id), std::move(chat_id));
}

}  // namespace

struct MemoryPrefetch {
  std::string chat_id;
  std::string project_id;
  RetrievalRequest request;
  // The answer of the running task, waited for by the retrieval that this prefetch serves.
  common::async::OneShotReceiver<HostAnswers> answers;

  // Compares the cut query and the clamped limit, and the project too, so a chat moved to another
  // project since then is asked afresh.
  bool serves(std::string_view chat, std::string_view project, const RetrievalRequest& asked) const {
    return chat == chat_id && project == project_id && asked.query == request.query && asked.limit == request.limit;
  }
};

std::shared_ptr<MemoryPrefetch> prefetch_project_memory(std::shared_ptr<AppCore> core, std::string chat_id,
                                                        std::string query, std::size_t limit) {
  auto project = memory_chat_project(*core, chat_id);
  // No error is reported here: without a prefetch the retrieval simply asks by itself and reports
  // what fails.
  if (!project || common::text::trim(query).empty()) return nullptr;
  RetrievalRequest request = RetrievalRequest::of(query, limit);
  // Taken before core is moved into the call below, where the order of evaluating the arguments is
  // not fixed.
  AppCore& owner = *core;
  common::async::OneShotReceiver<HostAnswers> answers =
      spawn_core_result(owner, ask_ahead(std::move(core), request, *project, chat_id));
  return std::make_shared<MemoryPrefetch>(MemoryPrefetch{.chat_id = std::move(chat_id),
                                                         .project_id = std::move(*project),
                                                         .request = std::move(request),
                                                         .answers = std::move(answers)});
}

Task<Result<bj::value>> retrieve_project_memory(AppCore& core, std::string chat_id, std::string query,
                                                std::size_t limit, std::size_t budget,
                                                std::shared_ptr<MemoryPrefetch> prefetched) {
  auto project = memory_chat_project(core, chat_id);
  if (!project) co_return std::unexpected(std::move(project.error()));
  // A blank query is answered with no matches, without asking the host.
  if (common::text::trim(query).empty()) co_return bj::value(bj::object{{"matches", bj::array()}});
  const RetrievalRequest request = RetrievalRequest::of(query, limit);
  std::optional<HostAnswers> answers;
  if (prefetched && prefetched->serves(chat_id, *project, request)) {
    // A failed ask ahead (the app locked as the turn began, say) is asked
    // again: only what the host answers now may fail the retrieval.
    std::optional<HostAnswers> taken = co_await prefetched->answers.receive();
    if (taken && answered_whole(*taken)) answers = std::move(taken);
  }
  // Covers no prefetch, one for another request and one that failed.
  if (!answers) {
    std::vector<MemoryOperation> operations = request.operations();
    answers = co_await ask_project_memories(core, std::move(operations), *project, chat_id);
  }
  // Only a failure of the ask as a whole ends here; the single answers are passed on to the
  // cleaning step.
  if (!*answers) co_return std::unexpected(std::move(answers->error()));
  auto loaded = co_await clean_project_memories(core, kRetrievalOperations, std::move(**answers), *project);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  bj::value result = std::move((*loaded)[0]);
  // Points into loaded, which must stay alive through the loop. Moving out element 0 leaves this
  // one untouched.
  const bj::value* listed = &(*loaded)[1];
  // Points into result, so the kept matches can be written back in place at the end.
  bj::value* matches = result.is_object() ? result.get_object().if_contains("matches") : nullptr;
  if (matches != nullptr && matches->is_array()) {
    bj::array& found = matches->get_array();
    const bj::value* records = listed->is_object() ? listed->get_object().if_contains("records") : nullptr;
    if (records != nullptr && records->is_array()) {
      std::size_t candidates = 0;
      for (const bj::value& record : records->get_array()) {
        if (candidates == kOperationCandidates) break;
        // The plain checks come before the probe, which has to be awaited.
        if (!is_active(record) || !has_operation(record)) continue;
        if (!co_await probe_project_environment(core, *project, record)) continue;
        // Counts records that the search already found as well, so the limit applies to all
        // candidates, not just to those added.
        ++candidates;
        const bj::value id = cj::member_or_null(record.get_object(), "id");
        const bool known = std::ranges::any_of(found, [&](const bj::value& match) {
          return match.is_object() && cj::member_or_null(match.get_object(), "id") == id;
        });
        // Each insertion goes to the very front, so records A then B end up as B, A, followed by
        // the search matches.
        if (!known) found.insert(found.begin(), record_as_match(record));
      }
    }
    bj::array kept;
    std::size_t total = 0;
    // The caller's budget can lower the limit but not raise it.
    const std::size_t cap = std::min(budget, kRetrievalMaxBudget);
    for (bj::value& match : found) {
      if (!match.is_object()) continue;
      const bj::value id = cj::member_or_null(match.get_object(), "id");
      // A chat passage has no status of its own: only stored records must be
      // active, or no passage of another chat could ever be shown.
      if (!id.is_null() && !is_active(match)) continue;
      if (!co_await probe_project_environment(core, *project, match)) continue;
      const bj::object& fields = match.get_object();
      // A match without an id is a chat passage; one from the asking chat itself would only repeat
      // what that chat already holds.
      if (id.is_null() && cj::member_or_null(fields, "chatId") == bj::value(chat_id)) continue;
      const std::size_t cost = match_cost(match);
      // Skips instead of stopping, so a smaller match further down can still fit. With a cap of
      // 1000 and costs of 700, 400 and 200, the first and third are kept, 900 in total.
      if (total + cost > cap) continue;
      total += cost;
      // Cost and fields are read before this move, which leaves the element in found empty.
      kept.push_back(std::move(match));
    }
    *matches = std::move(kept);
  }
  // The chat may have been moved or removed during the waits above; memories of its former project
  // must then not be returned.
  auto still = memory_chat_project(core, chat_id);
  if (!still) co_return std::unexpected(std::move(still.error()));
  if (*still != *project) co_return std::unexpected(CoreError::invalid(std::string(kProjectChangedDuringRetrievalText)));
  co_return result;
}

}  // namespace brackmoor::core
