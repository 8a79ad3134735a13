/*
 * Keeps the Multi-Model part of a message: it builds the record of a chosen model and files job
 * results under the message's workers. For a job, the JSON form is first reduced to a small entry,
 * then the chat and message are looked up under the core lock and the entry is stored by its id. A
 * repeated update of one job therefore changes its entry and does not add a second.
 */
#include "app-core/multi_model/message_multi_model.h"

#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/records/resolved_model.h"
#include "common/json/json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>

namespace brackmoor::core {

namespace message_multi_model_detail {

namespace cj = common::json;

/// A member of the job that is a text, else null.
bj::value job_text_or_null(const bj::object& job, std::string_view key) {
  if (auto text = cj::string_member(job, key)) return bj::value(*text);
  return nullptr;
}

/// One element of "workers": the job's id, name, status, provider and model
/// display names, effort, and the usage its details report.
bj::object worker_entry(const bj::object& job) {
  // The id stands in when "modelName" is not a string, as with a null name. An empty string is
  // still a string, so it is kept.
  bj::value model = job_text_or_null(job, "modelName");
  if (model.is_null()) model = job_text_or_null(job, "modelId");
  bj::value usage = nullptr;
  // The kind is checked before get_object(), since "details" is null for a job that has none;
  // usage then stays null.
  if (const bj::value* details = job.if_contains("details"); details && details->is_object()) {
    usage = cj::member_or_null(details->get_object(), "usageTotals");
  }
  bj::object entry;
  entry.reserve(7);
  entry.emplace("id", cj::member_or_null(job, "id"));
  entry.emplace("title", cj::member_or_null(job, "name"));
  entry.emplace("status", cj::member_or_null(job, "status"));
  entry.emplace("provider", job_text_or_null(job, "providerName"));
  entry.emplace("model", std::move(model));
  // Unlike the provider and model, a missing effort becomes an empty text, not null.
  entry.emplace("effort", cj::text_member(job, "effort"));
  entry.emplace("usageTotals", std::move(usage));
  return entry;
}

void store_worker_entry(bj::value& record, bj::object entry) {
  bj::object* fields = record.if_object();
  if (fields == nullptr) return;
  bj::value& workers = (*fields)["workers"];  // a record without the list gets null
  bj::array* list = workers.if_array();
  if (list == nullptr) return;
  // This refers into the entry, so it must not be used once the entry is moved below; the search
  // that needs it is finished by then.
  const bj::value& id = entry.at("id");
  auto same_job = std::find_if(list->begin(), list->end(), [&](const bj::value& worker) {
    const bj::object* known = worker.if_object();
    // A worker that is not an object or has no "id" matches nothing and stays in the list
    // untouched. Ids compare as JSON values, so 1 and "1" are different jobs.
    const bj::value* known_id = known ? known->if_contains("id") : nullptr;
    return known_id != nullptr && *known_id == id;
  });
  if (same_job != list->end()) {
    *same_job = std::move(entry);
  } else {
    list->emplace_back(std::move(entry));
  }
}

}  // namespace message_multi_model_detail

bj::object message_model_meta(const ResolvedModel& model) {
  bj::object record;
  record.reserve(5);
  record.emplace("providerId", model.provider.id);
  record.emplace("provider", model.provider.name);
  record.emplace("modelId", model.model.id);
  record.emplace("model", model.model.name.empty() ? model.model.id : model.model.name);
  record.emplace("effort", model.effort);
  return record;
}

void update_message_worker(AppCore& core, std::string_view chat_id, std::string_view message_id, const bj::value& job) {
  // A job that could not be written has no id to file it under.
  const bj::object* fields = job.if_object();
  if (fields == nullptr) return;
  // The entry is built before the lock is taken, so the lock covers just the lookup and the store.
  bj::object entry = message_multi_model_detail::worker_entry(*fields);
  with_workspace(core, [&](WorkspaceState& workspace) {
    Chat* chat = find_chat(workspace, chat_id);
    if (chat == nullptr) return;
    auto message = std::find_if(chat->messages.begin(), chat->messages.end(),
                                [&](const Message& candidate) { return candidate.id == message_id; });
    // The end check must come first, as the iterator may not be dereferenced when no message
    // matched.
    if (message == chat->messages.end() || !message->multi_model) return;
    message_multi_model_detail::store_worker_entry(*message->multi_model, std::move(entry));
  });
}

}  // namespace brackmoor::core
