// Where a turn's model calls send their events and approval requests.
#pragma once

#include "app-core/core/core_names.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace brackmoor::core {

/// The events a turn hands to model calls.
class TurnEventSink {
 public:
  virtual ~TurnEventSink() = default;
  /// Passes one event of the turn on.
  virtual void emit_event(bj::value event) = 0;
  /// Asks the user to approve a request; true when approved.
  virtual Task<bool> request_approval(bj::object request) = 0;
};

}  // namespace brackmoor::core
