// What the builder of each wire style reads to make one request body.
#pragma once

#include <boost/json/fwd.hpp>

#include <string_view>

namespace brackmoor::providers {

struct ProviderEndpoint;
struct RequestModelSettings;

/// The prepared material of one model request, borrowed for one build.
struct WireBodyInput {
  const ProviderEndpoint& endpoint;      ///< where the request goes: style, kind, cloud, context settings
  const RequestModelSettings& settings;  ///< the model's id, efforts and capacity figures
  const boost::json::array& messages;    ///< the chat messages in order, one object each
  std::string_view system_text;          ///< the system prompt; may be empty
  const boost::json::array& tools;       ///< the offered tool definitions; may be empty
  std::string_view effort;               ///< the turn's chosen reasoning effort
  bool effort_offered = false;           ///< whether the model accepts that effort
};

}  // namespace brackmoor::providers
