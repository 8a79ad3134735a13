// The test unit of builds with fault injection beside the remote access
// unit: it lends that unit (listed after it) the switched backend and the
// failing token save, and serves "test:remote-fixture", through which the
// end-to-end tests turn the switches and read the call counts:
//   {"op":"hold","ms":N}        every waiting operation first waits N ms (0 clears)
//   {"op":"hang","on":bool}     those operations never answer
//   {"op":"huge","on":bool}     the project list answers about 4 MiB of names
//   {"op":"fail-save","on":bool} the token save fails
//   {"op":"calls"}              each operation's calls so far, by name
#pragma once

#include "engine/remote_access_fixture/fault_backend.h"
#include "engine/unit/unit_context.h"

#include <memory>

namespace brackmoor::engine::remote_access_fixture_unit {

inline constexpr std::string_view kFixtureMethod = "test:remote-fixture";
inline constexpr const char* kUnknownFixtureOpText = "Unknown remote fixture operation.";

/// One "test:remote-fixture" call on the switches: its reply, or the refusal
/// of an operation or argument it does not know.
common::Result<boost::json::value> control_fixture(FixtureSwitches& switches, const boost::json::object& args);

/// Provides the RemoteAccessFaults; its one row is "test:remote-fixture".
Task<common::Result<core::Unit>> open_remote_access_fixture_unit(const UnitContext& context);

}  // namespace brackmoor::engine::remote_access_fixture_unit
