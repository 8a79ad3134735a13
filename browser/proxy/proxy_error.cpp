/*
 * Turns a proxy error into one line, reading `io` for Listener alone.
 */
#include "browser/proxy/proxy_error.h"

namespace brackmoor::browser {

std::string ProxyError::text() const {
  if (kind == Kind::Listener) return "proxy listener failed: " + io.message();
  return "proxy task failed";
}

}  // namespace brackmoor::browser
