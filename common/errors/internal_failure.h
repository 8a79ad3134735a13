// A bug that must not take the engine down: thrown, caught at the request
// handler, the notice runner, the turn run and the task set, and reported by
// its source location alone.
#pragma once

#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>

namespace brackmoor::common {

class InternalFailure : public std::runtime_error {
 public:
  explicit InternalFailure(const std::string& what,
                           std::source_location where = std::source_location::current());

  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

/// Called for every abnormal failure where it happens, on whatever thread:
/// an `InternalFailure` being raised, or an exception caught by a guard.
using FailureHook = void (*)(const std::source_location& where, const char* what);

/// Installs `hook` and returns the hook it replaces, so the new one can chain
/// to it. The default hook prints a report on standard error.
FailureHook set_failure_hook(FailureHook hook) noexcept;

/// Runs the installed hook for a failure at `where`.
void report_failure(const std::source_location& where, const char* what) noexcept;

/// The default hook: one report line on standard error.
void default_failure_hook(const std::source_location& where, const char* what) noexcept;

/// Reports an exception caught by a guard at `where`. An InternalFailure was
/// reported where it was raised and is not reported again.
void report_exception(const std::exception_ptr& failure,
                      std::source_location where = std::source_location::current()) noexcept;

/// Raises an InternalFailure at the caller's location.
[[noreturn]] void fail_internal(const std::string& what,
                                std::source_location where = std::source_location::current());

}  // namespace brackmoor::common
