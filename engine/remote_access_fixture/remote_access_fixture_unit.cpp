/*
 * One set of switches is made when the unit opens and shared by two holders: the faults lent to
 * the remote access unit, and the handler of the control row. A control call therefore changes
 * what the lent faults see without any message between them. Calls are checked in full before a
 * switch is stored, so a refused one changes nothing.
 */
#include "engine/remote_access_fixture/remote_access_fixture_unit.h"

#include "engine/remote_access/remote_access_faults.h"
#include "engine/unit/unit_spec.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace brackmoor::engine::remote_access_fixture_unit {

namespace {

namespace bj = boost::json;
using common::CoreError;

/// The "on" switch of an operation; none when it is not a boolean.
std::optional<bool> switch_of(const bj::object& args) {
  const bj::value* on = args.if_contains("on");
  if (!on || !on->is_bool()) return std::nullopt;
  return on->get_bool();
}

}  // namespace

common::Result<bj::value> control_fixture(FixtureSwitches& switches, const bj::object& args) {
  const bj::value* op = args.if_contains("op");
  // A missing or non-string operation becomes an empty name, which matches no branch below and
  // ends in the common refusal.
  const std::string_view name = op && op->is_string() ? std::string_view(op->get_string()) : std::string_view();
  if (name == "calls") {
    bj::object counts;
    // The index is cast straight to the operation, so the enum must stay gapless from zero and
    // agree with the count: 0 gives "is_privacy_locked", 14 gives "pet_sprite". Each counter is
    // read on its own, so calls running meanwhile may show in some counts and not in others.
    for (std::size_t i = 0; i < kOperationCount; ++i) {
      counts[operation_name(static_cast<Operation>(i))] = switches.calls[i].load();
    }
    return counts;
  }
  if (name == "hold") {
    const bj::value* ms = args.if_contains("ms");
    // Only a non-negative whole number passes: 250 is stored and echoed, while -1, 1.5 and "250"
    // are refused and the former hold stays.
    if (!ms || !ms->is_int64() || ms->get_int64() < 0) return std::unexpected(CoreError::invalid(kUnknownFixtureOpText));
    switches.hold_ms = ms->get_int64();
    return bj::object{{"ms", ms->get_int64()}};
  }
  using Flag = std::atomic<bool> FixtureSwitches::*;
  constexpr std::array<std::pair<std::string_view, Flag>, 3> kFlags{{
      {"hang", &FixtureSwitches::hang},
      {"huge", &FixtureSwitches::huge},
      {"fail-save", &FixtureSwitches::fail_save},
  }};
  const auto named = std::ranges::find(kFlags, name, &std::pair<std::string_view, Flag>::first);
  // The table gives a pointer to a member, applied here to the switches passed in; an unknown name
  // gives a null flag, refused below together with a bad "on". So "huge" with true is stored, and
  // "huge" with 1 is refused.
  std::atomic<bool>* flag = named == kFlags.end() ? nullptr : &(switches.*(named->second));
  const std::optional<bool> on = switch_of(args);
  if (!flag || !on) return std::unexpected(CoreError::invalid(kUnknownFixtureOpText));
  flag->store(*on);
  return bj::object{{"on", *on}};
}

Task<common::Result<core::Unit>> open_remote_access_fixture_unit(const UnitContext& context) {
  auto switches = std::make_shared<FixtureSwitches>();
  std::shared_ptr<remote_access_unit::RemoteAccessFaults> faults;
  // When only the rows are wanted, the service is still provided, but as a null pointer.
  if (!context.rows_only) faults = std::make_shared<FixtureFaults>(switches);
  if (Status done = context.provide(std::move(faults)); !done) co_return std::unexpected(std::move(done.error()));

  core::Unit unit;
  core::HostMethodRow control;
  control.name = kFixtureMethod;
  // The tests turn the switches whatever the lock says.
  control.gates.lock = core::LockGate::Served;
  control.own_lock_refusal = true;
  // The handler holds its own share of the switches, since the row outlives this function.
  control.handler = [switches](bj::object args, core::HostActionContext) -> Task<Result<core::HostActionOutcome>> {
    auto answer = control_fixture(*switches, args);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return core::HostActionOutcome{.value = std::move(*answer), .effects = {}};
  };
  unit.host_methods.push_back(std::move(control));
  co_return unit;
}


std::vector<UnitSpec> remote_access_fixture_unit_specs() {
  return {{.name = "remote access fixture",
           .open = open_remote_access_fixture_unit,
           .provides = services<remote_access_unit::RemoteAccessFaults>()}};
}

}  // namespace brackmoor::engine::remote_access_fixture_unit
