// What the units after the app lock show that must go out of sight when the
// app locks, beside the pet window: each unit adds how it hides its own, and
// "core:hide-private-surfaces" hides them all before the pets are blanked.
#pragma once

#include "common/async/guarded.h"

#include <functional>
#include <utility>
#include <vector>

namespace brackmoor::engine::app_lock_unit {

class PrivateSurfaces {
 public:
  /// Adds one way of hiding; it must not wait nor fail.
  void add(std::function<void()> hide) { hiders_.lock()->push_back(std::move(hide)); }

  /// Runs every hider, in the order they were added.
  void hide_all() const {
    const std::vector<std::function<void()>> hiders = *hiders_.lock();
    for (const std::function<void()>& hide : hiders) hide();
  }

 private:
  mutable common::async::Guarded<std::vector<std::function<void()>>> hiders_;
};

}  // namespace brackmoor::engine::app_lock_unit
