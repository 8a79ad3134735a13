// The parameters of the two set-up commands the browser gets exactly as
// written here: downloads refused for the whole browser, and every request
// of a page paused before it is sent, with authentication challenges too.
#pragma once

#include <boost/json/object.hpp>

namespace brackmoor::browser {

/// Browser.setDownloadBehavior: {"behavior":"deny"} and nothing else.
boost::json::object download_deny_params();

/// Fetch.enable: {"patterns":[{"urlPattern":"*","requestStage":"Request"}],"handleAuthRequests":true}.
boost::json::object fetch_enable_params();

}  // namespace brackmoor::browser
