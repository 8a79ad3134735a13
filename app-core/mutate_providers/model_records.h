// The model entries a provider submission carries: each becomes a
// `ModelInfo` with the facts the rest of the system reads from its settings.
#pragma once

#include "app-core/records/model_info.h"
#include "app-core/records/provider.h"
#include "common/errors/core_error.h"

#include <boost/json/value.hpp>

#include <string_view>
#include <vector>

namespace brackmoor::core {

namespace bj = boost::json;

/// True for the effort names a model may offer: none, low, minimal, medium,
/// high, xhigh, max and ultra.
bool is_known_effort(std::string_view effort);

/// Reads one model entry for `provider`, which supplies only its kind and
/// protocol. Fails only without a usable "id".
common::Result<ModelInfo> model_from_json(const Provider& provider, const bj::value& entry);

/// Reads every entry in order; the first failure ends the list.
common::Result<std::vector<ModelInfo>> models_from_json(const Provider& provider, const bj::array& entries);

}  // namespace brackmoor::core
