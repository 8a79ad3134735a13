/*
 * Turns a failure's kind into one phrase. Remote and Navigation give the stored message alone,
 * Read and Write put it after a fixed prefix, and the other kinds ignore it. Stopped breaks out of
 * the switch to the closing return.
 */
#include "browser-controller/devtools/devtools_error.h"

namespace brackmoor::browser {

std::string DevToolsError::text() const {
  switch (kind) {
    case Kind::Remote:
    case Kind::Navigation:
      return message;
    case Kind::TimedOut:
      return "DevTools command timed out";
    case Kind::Detached:
      return "DevTools session detached";
    case Kind::Closed:
      return "DevTools pipe closed";
    case Kind::Read:
      return "could not read the DevTools pipe: " + message;
    case Kind::Write:
      return "could not write the DevTools pipe: " + message;
    case Kind::InvalidMessage:
      return "DevTools message is not valid JSON";
    case Kind::TooLarge:
      return "DevTools message exceeds 67108864 bytes";
    case Kind::Stopped:
      break;
  }
  return "DevTools connection closed";
}

}  // namespace brackmoor::browser
