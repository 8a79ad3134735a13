// The error of starting or closing a local proxy.
#pragma once

#include <string>
#include <system_error>

namespace brackmoor::browser {

/// What went wrong with a proxy as a whole.
struct ProxyError {
  /// Which part failed.
  enum class Kind {
    Listener,  ///< binding or reading the listener's address
    Task,      ///< the accept task ended abnormally
  };
  /// Which part failed.
  Kind kind = Kind::Task;
  /// The system's error, for Listener.
  std::error_code io;

  /// "proxy listener failed: {}" with the system's text, or "proxy task failed".
  std::string text() const;
};

}  // namespace brackmoor::browser
