// A unit's host methods as one table: each row names its method and points
// at the unit's own handler for it, and what every call of the unit passes
// through before and after its handler (its checks, its locks, the shape of
// its answer) is written once, as a wrapper that is handed the row's handler.
// The dispatcher's rows are built from the table in its order; no handler is
// found again by its name.
#pragma once

#include "app-core/core/unit.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace brackmoor::engine {

/// One host method of a unit: its name, the unit's handler for it, and how
/// the dispatcher and the host gate it.
template <class Handler>
struct UnitMethod {
  std::string_view name;
  Handler handler;
  core::RequestGates gates = {};
  core::HostMethodReach reach = core::HostMethodReach::Window;
  core::NameMatch match = core::NameMatch::Exact;
  /// The unit answers a locked app itself (HostMethodRow::own_lock_refusal).
  bool own_lock_refusal = false;
};

/// The unit's step around every one of its handlers: it is handed the row's
/// handler with the call, and its answer is the call's.
template <class Handler>
using UnitMethodWrapper = std::function<common::async::Task<common::Result<core::HostActionOutcome>>(
    Handler handler, boost::json::object args, core::HostActionContext context)>;

/// Adds one row to `unit` for each of `methods`, in their order; a row's work
/// is `wrap` over that method's handler. Without a wrapper (only the rows are
/// wanted, and the unit opened nothing) the rows have no work.
template <class Handler>
void add_unit_methods(core::Unit& unit, std::span<const UnitMethod<Handler>> methods,
                      std::type_identity_t<UnitMethodWrapper<Handler>> wrap) {
  for (const UnitMethod<Handler>& method : methods) {
    core::HostMethodRow row;
    row.name = method.name;
    row.gates = method.gates;
    row.reach = method.reach;
    row.match = method.match;
    row.own_lock_refusal = method.own_lock_refusal;
    if (wrap) {
      row.handler = [wrap, handler = method.handler](boost::json::object args, core::HostActionContext context) {
        return wrap(handler, std::move(args), std::move(context));
      };
    }
    unit.host_methods.push_back(std::move(row));
  }
}

template <class Handler, std::size_t N>
void add_unit_methods(core::Unit& unit, const std::array<UnitMethod<Handler>, N>& methods,
                      std::type_identity_t<UnitMethodWrapper<Handler>> wrap) {
  add_unit_methods(unit, std::span<const UnitMethod<Handler>>(methods), std::move(wrap));
}

/// A handler's reply as the host's outcome, which changes nothing else;
/// its refusal as it is.
common::async::Task<common::Result<core::HostActionOutcome>> reply_outcome(
    common::async::Task<common::Result<boost::json::value>> replying);

/// The method of exactly that name (byte for byte, whatever its row's match);
/// none for any other.
template <class Handler>
const UnitMethod<Handler>* find_unit_method(std::span<const UnitMethod<Handler>> methods, std::string_view name) {
  for (const UnitMethod<Handler>& method : methods) {
    if (method.name == name) return &method;
  }
  return nullptr;
}

template <class Handler, std::size_t N>
const UnitMethod<Handler>* find_unit_method(const std::array<UnitMethod<Handler>, N>& methods, std::string_view name) {
  return find_unit_method(std::span<const UnitMethod<Handler>>(methods), name);
}

}  // namespace brackmoor::engine
