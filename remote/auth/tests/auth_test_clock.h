// A clock for the authentication state that the test moves by hand; safe to
// read from several threads.
#pragma once

#include "remote/auth/auth_state.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace brackmoor::remote::testing {

class TestAuthClock {
 public:
  /// Reads this clock; it must outlive the state that holds the result.
  AuthClock clock() {
    return AuthClock{
        .steady = [this] { return start() + std::chrono::nanoseconds(offset_.load()); },
        .unix_seconds = [this] { return unix_.load(); },
    };
  }
  /// Moves the monotonic clock only.
  void advance(std::chrono::nanoseconds by) { offset_ += by.count(); }
  void set_unix(std::uint64_t seconds) { unix_ = seconds; }

  static std::chrono::steady_clock::time_point start() {
    return std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
  }

 private:
  std::atomic<std::int64_t> offset_{0};
  std::atomic<std::uint64_t> unix_{1'700'000'000};
};

}  // namespace brackmoor::remote::testing
