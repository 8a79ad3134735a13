// The records that cloud operations answer the desktop with: the files a
// staging hands to the chat, the confirmation a delete plan asks for, and
// the outcome of each uploaded file. Written only.
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <vector>

namespace brackmoor::cloud {

namespace bj = boost::json;

/// The cloud part of a file attached to a chat.
struct CloudAttachment {
  std::string connection_id;
  std::string link_id;  ///< the link behind the attachment
  std::string mode;     ///< "reference" or "edit"
};

/// One file a staging hands to the chat composer.
struct StagedFile {
  std::string id;  ///< the attachment's identifier
  std::string name;
  std::string chat_id;
  CloudAttachment cloud;
  std::optional<std::string> working_path;
  std::optional<std::string> content;  ///< an Edit file's note
};

/// The confirmation asked before files are deleted.
struct DeletePlan {
  std::string token;  ///< to be given back by the deletion
  std::vector<std::string> names;
  std::string provider;
};

/// The outcome for one local file of an upload.
struct UploadResult {
  std::string name;
  bool uploaded = false;
  std::optional<bool> skipped;
  std::optional<std::string> error;  ///< this file's failure sentence
};

/// {"connectionId", "linkId", "mode"}.
bj::object cloud_attachment_to_json(const CloudAttachment& attachment);
/// "id", "kind" ("file"), "name", "chatId", "cloud", "readOnly" (true
/// exactly for mode "reference"), then "workingPath" and "content" when
/// present.
bj::object staged_file_to_json(const StagedFile& file);
/// {"token", "names", "provider"}.
bj::object delete_plan_to_json(const DeletePlan& plan);
/// "name", "uploaded", then "skipped" and "error" when present.
bj::object upload_result_to_json(const UploadResult& result);

}  // namespace brackmoor::cloud
