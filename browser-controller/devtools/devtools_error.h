// Why a DevTools command, a session or the whole connection gave no result:
// the browser's own refusal, a time limit, or the end of the pipe and why.
#pragma once

#include <cstdint>
#include <string>

namespace brackmoor::browser {

/// The failure of a DevTools command or of the connection under it.
struct DevToolsError {
  enum class Kind : std::uint8_t {
    Remote,          ///< the browser answered with an error (`message`: its text)
    Navigation,      ///< the browser reported a navigation failed (`message`: its text)
    TimedOut,        ///< no response within the command's limit
    Detached,        ///< the session ended before the response
    Closed,          ///< the browser closed its end of the pipe
    Read,            ///< reading the pipe failed (`message`: the system's text)
    Write,           ///< writing the pipe failed (`message`: the system's text)
    InvalidMessage,  ///< the browser sent a message that is not JSON
    TooLarge,        ///< a message over the 67,108,864-byte limit
    Stopped,         ///< the connection was closed on this side
  };
  Kind kind = Kind::Stopped;
  /// Remote, Navigation, Read, Write: the text the kind's phrase carries.
  std::string message;

  /// The error as one phrase ("DevTools message is not valid JSON").
  std::string text() const;
};

}  // namespace brackmoor::browser
