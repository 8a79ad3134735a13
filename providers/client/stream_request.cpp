#include "providers/client/stream_request.h"

#include "providers/client/base_url.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace brackmoor::providers {

std::expected<void, ModelApiError> validate_stream_request(const ProviderEndpoint& endpoint, std::string_view model_id,
                                                           const boost::json::value& body) {
  if (auto base = endpoint_base_url(endpoint); !base) return std::unexpected(std::move(base.error()));
  const auto* object = body.if_object();
  if (object == nullptr) return std::unexpected(invalid_request(kBodyObjectText));
  const auto* model = object->if_contains("model");
  if (model == nullptr || !model->is_string() || model->get_string() != model_id) {
    return std::unexpected(invalid_request(kBodyModelText));
  }
  const auto* stream = object->if_contains("stream");
  if (stream == nullptr || !stream->is_bool() || !stream->get_bool()) {
    return std::unexpected(invalid_request(kBodyStreamText));
  }
  return {};
}

std::expected<void, ModelApiError> validate_model_request(const ModelStreamContext& context) {
  return validate_stream_request(context.endpoint, context.model_id, context.request_body);
}

}  // namespace brackmoor::providers
