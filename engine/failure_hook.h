// The engine's hook for unexpected internal failures. Every failure on any
// thread, once the session has set the engine log up, leaves one "panic" line
// naming where it happened, never what its message said; the hook that was in
// place before then reports it as it always did.
#pragma once

#include <cstddef>
#include <source_location>

namespace brackmoor::engine {

/// Longest failure source path kept in a "panic" line, in kept characters.
inline constexpr std::size_t kPanicSourceLimit = 120;

/// Writes {"event":"panic","source":"<filtered path>:<line>"} to the engine
/// log when it is set up, then calls the failure hook that
/// install_failure_hook replaced (nothing before it ran). Never fails; may run
/// on several threads at once. `what` is handed on, never logged.
void internal_failure_hook(const std::source_location& where, const char* what) noexcept;

/// Puts internal_failure_hook in place of the process's failure hook, and a
/// terminate handler that logs the same line for a failure that ends the
/// process before handing on to the terminate handler it replaced. Only the
/// first call does anything; neither is ever removed.
void install_failure_hook();

}  // namespace brackmoor::engine
