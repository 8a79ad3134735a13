// The I/O error of the browser's files and process start: the system's
// error, or a refusal of the launch's own with its own text.
#pragma once

#include <string>
#include <system_error>

namespace brackmoor::browser {

/// An I/O error as the browser controller shows it.
struct BrowserIoError {
  /// The system's error; for a refusal, the kind it stands for (permission denied).
  std::error_code code;
  /// A refusal's own text; empty for an error the system reported.
  std::string own_text;

  /// An error the system reported.
  static BrowserIoError system(std::error_code code);
  /// A refusal of ours: `code` is its kind, `text` what the user reads.
  static BrowserIoError refusal(std::error_code code, std::string text);

  /// The own text, else the system's message followed by " (os error {code})".
  std::string text() const;
};

}  // namespace brackmoor::browser
