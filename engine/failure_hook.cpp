#include "engine/failure_hook.h"

#include "common/errors/internal_failure.h"
#include "engine/link/engine_log.h"

#include <boost/json/object.hpp>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

namespace brackmoor::engine {
namespace {

namespace bj = boost::json;

// Both are set once, by the first install, and kept for the life of the process.
std::atomic<common::FailureHook> g_previous_hook{nullptr};
std::atomic<std::terminate_handler> g_previous_terminate{nullptr};

void write_panic_line(const std::source_location& where) noexcept {
  if (!engine_log_ready()) return;
  try {
    bj::object record;
    record["event"] = "panic";
    record["source"] = sanitize_log_label(where.file_name(), kPanicSourceLimit) + ":" +
                       std::to_string(where.line());
    write_log_line(std::move(record));
  } catch (...) {
    // Out of memory while building the line: the line is dropped.
  }
}

// An InternalFailure went through the failure hook when it was raised; the
// terminate handler must not log it a second time.
bool ending_on_internal_failure() noexcept {
  std::exception_ptr failure = std::current_exception();
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const common::InternalFailure&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The process ends here: an exception escaped a thread or a noexcept
// function, or std::terminate was called outright. Where it was thrown is not
// known by now, so the line names this handler.
[[noreturn]] void terminate_after_logging() noexcept {
  if (!ending_on_internal_failure()) write_panic_line(std::source_location::current());
  if (std::terminate_handler previous = g_previous_terminate.load(std::memory_order_acquire)) {
    previous();
  }
  std::abort();
}

}  // namespace

void internal_failure_hook(const std::source_location& where, const char* what) noexcept {
  write_panic_line(where);
  if (common::FailureHook previous = g_previous_hook.load(std::memory_order_acquire)) {
    previous(where, what);
  }
}

// main runs this before any other thread starts, so no failure can come in
// between the exchange and the store of the previous hook.
void install_failure_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_previous_hook.store(common::set_failure_hook(&internal_failure_hook), std::memory_order_release);
    g_previous_terminate.store(std::set_terminate(&terminate_after_logging), std::memory_order_release);
  });
}

}  // namespace brackmoor::engine
