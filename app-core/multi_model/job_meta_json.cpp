/*
 * Turns a subagent job snapshot into a JSON object with a fixed member order, then walks the
 * finished value to check that its strings and keys are valid UTF-8. The check runs last so that
 * one walk covers the job's own texts and the nested details alike. One bad text makes the whole
 * result null, so callers must be ready for a value that is not an object.
 */
#include "app-core/multi_model/job_meta_json.h"

#include "app-core/core/subagent_service.h"
#include "common/text/text.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace brackmoor::core {

namespace job_meta_json_detail {

// An absent text becomes null, while a present but empty one stays "", so readers can tell the two
// apart.
bj::value optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return bj::value(*text);
}

// Recurses through arrays and objects and stops at the first bad text.
bool json_texts_are_utf8(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::string:
      return common::text::is_valid_utf8(value.get_string());
    case bj::kind::array:
      for (const bj::value& element : value.get_array()) {
        if (!json_texts_are_utf8(element)) return false;
      }
      return true;
    case bj::kind::object:
      for (const auto& member : value.get_object()) {
        // Keys are checked as well as values, because a bad key makes the written JSON just as
        // unreadable.
        if (!common::text::is_valid_utf8(member.key()) || !json_texts_are_utf8(member.value())) return false;
      }
      return true;
    // Numbers, booleans and null hold no text.
    default:
      return true;
  }
}

}  // namespace job_meta_json_detail

bj::value job_meta_to_value(const SubagentJobSnapshot& job) {
  using job_meta_json_detail::optional_text;
  bj::object out;
  // One slot for each member emplaced below; keep the number in step when a member is added.
  out.reserve(21);
  out.emplace("id", job.id);
  out.emplace("parentChatId", job.parent_chat_id);
  out.emplace("projectId", job.project_id);
  out.emplace("chatId", job.chat_id);
  out.emplace("name", job.name);
  out.emplace("status", job.status);
  out.emplace("startedAt", job.started_at);
  out.emplace("finishedAt", optional_text(job.finished_at));
  out.emplace("result", optional_text(job.result));
  out.emplace("resultTruncated", job.result_truncated);
  out.emplace("resultCharacters", job.result_characters);
  out.emplace("error", optional_text(job.error));
  out.emplace("mode", job.mode);
  out.emplace("role", optional_text(job.role));
  out.emplace("providerId", optional_text(job.provider_id));
  out.emplace("providerName", optional_text(job.provider_name));
  out.emplace("modelId", optional_text(job.model_id));
  out.emplace("modelName", optional_text(job.model_name));
  out.emplace("effort", job.effort);
  out.emplace("assignment", job.assignment ? bj::value(*job.assignment) : bj::value(nullptr));
  out.emplace("details", job.details ? *job.details : bj::value(nullptr));
  bj::value written(std::move(out));
  // Texts come from models and stored files; one that is not UTF-8 would
  // make every reader of the value refuse it.
  if (!job_meta_json_detail::json_texts_are_utf8(written)) return nullptr;
  return written;
}

}  // namespace brackmoor::core
