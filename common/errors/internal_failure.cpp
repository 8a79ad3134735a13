/*
 * Sends internal failures to one process-wide hook, which any thread may replace or run.
 * Constructing an InternalFailure reports it at once, before it is thrown, so a guard that later
 * passes the caught exception on must not report it twice.
 */
#include "common/errors/internal_failure.h"

#include <atomic>
#include <cstdio>

namespace brackmoor::common {
namespace {
std::atomic<FailureHook> g_hook{&default_failure_hook};
}

InternalFailure::InternalFailure(const std::string& what, std::source_location where)
    : std::runtime_error(what), where_(where) {
  report_failure(where_, this->what());
}

FailureHook set_failure_hook(FailureHook hook) noexcept {
  // A null hook restores the default, so the stored pointer is never null and can be called
  // unchecked.
  return g_hook.exchange(hook ? hook : &default_failure_hook);
}

void report_failure(const std::source_location& where, const char* what) noexcept {
  g_hook.load()(where, what);
}

void default_failure_hook(const std::source_location& where, const char* what) noexcept {
  std::fprintf(stderr, "internal failure at %s:%u: %s\n", where.file_name(),
               static_cast<unsigned>(where.line()), what ? what : "");
}

void report_exception(const std::exception_ptr& failure, std::source_location where) noexcept {
  // Rethrowing a null exception_ptr is undefined behaviour.
  if (!failure) return;
  try {
    // The InternalFailure handler must come before the one for std::exception, its base, which
    // would otherwise catch it and report it again.
    std::rethrow_exception(failure);
  } catch (const InternalFailure&) {
  } catch (const std::exception& error) {
    report_failure(where, error.what());
  } catch (...) {
    report_failure(where, "unknown exception");
  }
}

void fail_internal(const std::string& what, std::source_location where) {
  throw InternalFailure(what, where);
}

}  // namespace brackmoor::common
