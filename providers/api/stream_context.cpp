/*
 * Assembles the context of one model request from moved inputs and leaves the limits at their
 * defaults. Each call draws a new request id, so contexts built from equal inputs still differ.
 */
#include "providers/api/stream_context.h"

#include "common/text/ids.h"

#include <utility>

namespace brackmoor::providers {

ModelStreamContext new_model_stream_context(ProviderEndpoint endpoint, std::optional<std::string> credential,
                                            std::string model_id, boost::json::value request_body) {
  ModelStreamContext context;
  context.endpoint = std::move(endpoint);
  context.credential = std::move(credential);
  context.model_id = std::move(model_id);
  context.request_body = std::move(request_body);
  context.request_id = common::text::new_uuid_v4();
  return context;
}

}  // namespace brackmoor::providers
