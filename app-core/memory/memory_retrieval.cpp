#include "app-core/memory/memory_retrieval.h"

#include "app-core/core/app_core.h"
#include "app-core/environment/known_command_failure.h"
#include "app-core/memory/project_memory.h"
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
constexpr std::size_t kQueryMaxCharacters = 1000;

bool is_active(const bj::value& item) {
  const bj::object* fields = item.if_object();
  return fields && cj::string_member(*fields, "status") == std::optional<std::string_view>("active");
}

bool has_operation(const bj::value& item) {
  boost::system::error_code ignored;
  return item.find_pointer("/metadata/operation", ignored) != nullptr;
}

// The record as a match: its text as content and its source's chat.
bj::value record_as_match(const bj::value& record) {
  bj::value match = record;
  bj::object& fields = match.get_object();
  fields["content"] = cj::member_or_null(fields, "text");
  const bj::value* source = fields.if_contains("source");
  const bj::object* from = source ? source->if_object() : nullptr;
  fields["chatId"] = from ? cj::member_or_null(*from, "chatId") : bj::value(nullptr);
  fields["chatTitle"] = from ? cj::member_or_null(*from, "chatTitle") : bj::value(nullptr);
  return match;
}

std::size_t match_cost(const bj::value& match) {
  const bj::value* content = match.get_object().if_contains("content");
  return kRetrievalMatchCost + (content && content->is_string() ? content->get_string().size() : 0);
}

}  // namespace

Task<Result<bj::value>> retrieve_project_memory(AppCore& core, std::string chat_id, std::string query,
                                                std::size_t limit, std::size_t budget) {
  auto project = memory_chat_project(core, chat_id);
  if (!project) co_return std::unexpected(std::move(project.error()));
  if (common::text::trim(query).empty()) co_return bj::value(bj::object{{"matches", bj::array()}});
  bj::object request;
  request.emplace("query", common::text::truncate_scalars(query, kQueryMaxCharacters));
  request.emplace("limit", std::clamp<std::size_t>(limit, 1, kRetrievalMaxMatches));
  std::vector<MemoryOperation> operations;
  operations.push_back(MemoryOperation{.operation = "search", .args = std::move(request)});
  operations.push_back(MemoryOperation{.operation = "list", .args = bj::object()});
  auto loaded = co_await load_project_memories(core, std::move(operations), *project, chat_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  bj::value result = std::move((*loaded)[0]);
  const bj::value* listed = &(*loaded)[1];
  bj::value* matches = result.is_object() ? result.get_object().if_contains("matches") : nullptr;
  if (matches != nullptr && matches->is_array()) {
    bj::array& found = matches->get_array();
    const bj::value* records = listed->is_object() ? listed->get_object().if_contains("records") : nullptr;
    if (records != nullptr && records->is_array()) {
      std::size_t candidates = 0;
      for (const bj::value& record : records->get_array()) {
        if (candidates == kOperationCandidates) break;
        if (!is_active(record) || !has_operation(record)) continue;
        if (!co_await probe_project_environment(core, *project, record)) continue;
        ++candidates;
        const bj::value id = cj::member_or_null(record.get_object(), "id");
        const bool known = std::ranges::any_of(found, [&](const bj::value& match) {
          return match.is_object() && cj::member_or_null(match.get_object(), "id") == id;
        });
        if (!known) found.insert(found.begin(), record_as_match(record));
      }
    }
    bj::array kept;
    std::size_t total = 0;
    const std::size_t cap = std::min(budget, kRetrievalMaxBudget);
    for (bj::value& match : found) {
      if (!match.is_object()) continue;
      const bj::value id = cj::member_or_null(match.get_object(), "id");
      // A chat passage has no status of its own: only stored records must be
      // active, or no passage of another chat could ever be shown.
      if (!id.is_null() && !is_active(match)) continue;
      if (!co_await probe_project_environment(core, *project, match)) continue;
      const bj::object& fields = match.get_object();
      if (id.is_null() && cj::member_or_null(fields, "chatId") == bj::value(chat_id)) continue;
      const std::size_t cost = match_cost(match);
      if (total + cost > cap) continue;
      total += cost;
      kept.push_back(std::move(match));
    }
    *matches = std::move(kept);
  }
  auto still = memory_chat_project(core, chat_id);
  if (!still) co_return std::unexpected(std::move(still.error()));
  if (*still != *project) co_return std::unexpected(CoreError::invalid(std::string(kProjectChangedDuringRetrievalText)));
  co_return result;
}

}  // namespace brackmoor::core
