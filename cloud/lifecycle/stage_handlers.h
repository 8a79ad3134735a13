// "cloud-stage": files picked in a connection's cloud browser attached to a
// project chat, each as a Reference (UTF-8 text of at most 2 MB, kept as a
// private copy in "temporary" until the chat reads it) or for Edit (a
// working copy of at most 25 MB under the project's ".brackmoor-cloud"),
// each with its link and attachment record. All of them or none: a failure
// before the chat is saved undoes every link, copy and record of the
// request.
#pragma once

#include "cloud/lifecycle/cloud_request.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <boost/json/value.hpp>

#include <string>
#include <vector>

namespace brackmoor::cloud {

class CloudServiceContext;
class CloudStorage;

/// What one staging is asked, as the dispatcher read it.
struct StageRequest {
  /// "reference" or "edit" (anything else is refused).
  std::string mode;
  std::string connection_id;
  /// In request order; a repeated id counts once, where it first came.
  std::vector<std::string> file_ids;
  std::string chat_id;
  ChatProjectScope project;
};

/// The working-copy notice an Edit attachment carries as its content.
std::string working_copy_notice(std::string_view working_path, std::string_view connection_name);

/// Stages the request's files one after another and answers {"records":
/// the attachment records in staging order (a Reference's without
/// "content"), "state": the front-end state}. `cancel` is the request's
/// flag, looked at before each file; `scope` its caller's, looked at
/// around each record's write.
common::async::Task<common::Result<boost::json::value>> stage_cloud_files(CloudStorage& storage,
                                                                          CloudServiceContext& context,
                                                                          StageRequest request,
                                                                          common::async::CancellationToken cancel,
                                                                          common::async::CancellationToken scope);

}  // namespace brackmoor::cloud
