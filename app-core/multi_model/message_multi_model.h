// The Multi-Model record of a message: the model records of the pair, and
// the list of workers the running message keeps current.
#pragma once

#include "app-core/core/core_names.h"

#include <boost/json/fwd.hpp>

#include <string_view>

namespace brackmoor::core {

class AppCore;
struct ResolvedModel;

/// The model record of one role of a Multi-Model pair: "providerId",
/// "provider" (the provider's display name), "modelId", "model" (the model's
/// display name, or its id when the name is empty) and "effort".
bj::object message_model_meta(const ResolvedModel& model);

/// Writes one job (in its JSON form, as job_meta_to_value gives it) into the
/// "workers" list of the message's Multi-Model record, under the core lock:
/// the entry of the same "id" is replaced in place, a new job is appended.
/// A missing chat, message or record changes nothing; a record without
/// "workers" gets "workers": null, and a "workers" that is not a list takes
/// no entry. Nothing is saved or published.
void update_message_worker(AppCore& core, std::string_view chat_id, std::string_view message_id, const bj::value& job);

}  // namespace brackmoor::core
