/*
 * Turns a host request's outcome into one JSON line sent to the engine.
 */
#include "shell/link/host_reply.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "shell/link/app_messages.h"

namespace brackmoor::shell {

void HostReply::answer(const std::expected<boost::json::value, std::string>& outcome) {
  // The move leaves bridge_ null, so a second call stops at the check.
  auto bridge = std::move(bridge_);
  if (!bridge) return;
  boost::json::object line;
  line["type"] = "host-result";
  line["id"] = id_;
  if (outcome)
    line["value"] = *outcome;
  else
    line["error"] = outcome.error();
  (void)send_app_message(*bridge, line);
}

}  // namespace brackmoor::shell
