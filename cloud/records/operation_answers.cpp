/*
 * Builds the JSON objects for the answers of cloud operations, with cloud_attachment_to_json
 * supplying the object nested in a staged file. A boost::json object keeps insertion order, so the
 * order of the emplace calls is the order in the written text. Optional members are left out when
 * empty, not written as null.
 */
#include "cloud/records/operation_answers.h"

#include <boost/json/array.hpp>

namespace brackmoor::cloud {

bj::object cloud_attachment_to_json(const CloudAttachment& attachment) {
  bj::object out;
  out.reserve(3);
  out.emplace("connectionId", attachment.connection_id);
  out.emplace("linkId", attachment.link_id);
  out.emplace("mode", attachment.mode);
  return out;
}

bj::object staged_file_to_json(const StagedFile& file) {
  bj::object out;
  // Room for six fixed members and the two optional ones.
  out.reserve(8);
  out.emplace("id", file.id);
  out.emplace("kind", "file");
  out.emplace("name", file.name);
  out.emplace("chatId", file.chat_id);
  out.emplace("cloud", cloud_attachment_to_json(file.cloud));
  out.emplace("readOnly", file.cloud.mode == "reference");
  if (file.working_path) out.emplace("workingPath", *file.working_path);
  if (file.content) out.emplace("content", *file.content);
  return out;
}

bj::object delete_plan_to_json(const DeletePlan& plan) {
  bj::array names;
  names.reserve(plan.names.size());
  for (const std::string& name : plan.names) names.emplace_back(name);
  bj::object out;
  out.reserve(3);
  out.emplace("token", plan.token);
  out.emplace("names", std::move(names));
  out.emplace("provider", plan.provider);
  return out;
}

bj::object upload_result_to_json(const UploadResult& result) {
  bj::object out;
  out.reserve(4);
  out.emplace("name", result.name);
  out.emplace("uploaded", result.uploaded);
  // Tests presence, not the flag: an optional holding false still writes "skipped":false.
  if (result.skipped) out.emplace("skipped", *result.skipped);
  if (result.error) out.emplace("error", *result.error);
  return out;
}

}  // namespace brackmoor::cloud
