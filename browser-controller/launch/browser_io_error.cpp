/*
 * Makes I/O errors and chooses their text: a non-empty own_text wins, otherwise the code is
 * described, which also covers a refusal given an empty text.
 */
#include "browser-controller/launch/browser_io_error.h"

#include "common/os/files.h"

#include <utility>

namespace brackmoor::browser {

BrowserIoError BrowserIoError::system(std::error_code code) { return BrowserIoError{code, {}}; }

BrowserIoError BrowserIoError::refusal(std::error_code code, std::string text) {
  return BrowserIoError{code, std::move(text)};
}

std::string BrowserIoError::text() const {
  if (!own_text.empty()) return own_text;
  return common::os::describe_error(code);
}

}  // namespace brackmoor::browser
