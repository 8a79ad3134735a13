// One environment variable of this process set, or unset, for a test's
// scope, and put back as it was afterwards.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace brackmoor::common::testing {

class ScopedVariable {
 public:
  /// Sets `name` to `value`, or unsets it when there is none.
  ScopedVariable(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    put(value);
  }
  /// The same with a C text; a null one unsets.
  ScopedVariable(std::string name, const char* value)
      : ScopedVariable(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() { put(old_); }

 private:
  void put(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace brackmoor::common::testing
