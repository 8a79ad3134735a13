// How a row's name is matched against the names asked for.
#pragma once

namespace brackmoor::core {

/// How a row's name is matched.
enum class NameMatch {
  Exact,
  /// Every name that starts with the row's name ("shared-browser:…").
  Prefix,
};

}  // namespace brackmoor::core
