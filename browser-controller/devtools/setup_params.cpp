/*
 * Builds two constant parameter objects. boost::json objects keep insertion order, so the order of
 * the assignments is the order of the keys in the serialized command.
 */
#include "browser-controller/devtools/setup_params.h"

#include <boost/json/array.hpp>

namespace brackmoor::browser {

namespace bj = boost::json;

bj::object download_deny_params() {
  bj::object params;
  params["behavior"] = "deny";
  return params;
}

bj::object fetch_enable_params() {
  bj::object pattern;
  pattern["urlPattern"] = "*";
  pattern["requestStage"] = "Request";
  bj::object params;
  params["patterns"] = bj::array{bj::value(std::move(pattern))};
  params["handleAuthRequests"] = true;
  return params;
}

}  // namespace brackmoor::browser
