/*
 * Turns a coordinator state into a JSON object by copying its members one after another; the phase
 * goes through a fixed table of words, and members that may be absent go through one helper.
 * Nothing is kept between calls.
 */
#include "engine/update/coordinator_state_json.h"

#include <boost/json/value.hpp>

#include <cmath>

namespace brackmoor::engine::update_unit {

namespace {

template <class T>
boost::json::value json_or_null(const std::optional<T>& value) {
  // An absent value keeps its key with null, so a reader finds the same ten keys in every state.
  if (!value) return nullptr;
  return boost::json::value(*value);
}

}  // namespace

std::string_view update_phase_text(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::Idle:
      return "idle";
    case UpdatePhase::Checking:
      return "checking";
    case UpdatePhase::Current:
      return "current";
    case UpdatePhase::Available:
      return "available";
    case UpdatePhase::Downloading:
      return "downloading";
    case UpdatePhase::Ready:
      return "ready";
    case UpdatePhase::Installing:
      return "installing";
    case UpdatePhase::Error:
      return "error";
  }
  // Reached only by a value that matches none of the cases above; with no default case, compilers
  // can warn when a new phase lacks its word.
  return "error";
}

boost::json::object serialize_coordinator_state(const CoordinatorState& state) {
  boost::json::object object;
  object.reserve(10);
  object.emplace("phase", update_phase_text(state.phase));
  object.emplace("installedVersion", state.installed_version);
  object.emplace("availableVersion", json_or_null(state.available_version));
  object.emplace("updateKind", state.update_kind);
  object.emplace("automaticInstallAvailable", state.automatic_install_available);
  // JSON has no NaN or infinity: a progress computed as 0.0 / 0.0 is sent as null.
  if (std::isfinite(state.progress)) {
    object.emplace("progress", state.progress);
  } else {
    object.emplace("progress", nullptr);
  }
  object.emplace("bytesDownloaded", state.bytes_downloaded);
  object.emplace("totalBytes", json_or_null(state.total_bytes));
  object.emplace("notes", json_or_null(state.notes));
  object.emplace("error", json_or_null(state.error));
  return object;
}

}  // namespace brackmoor::engine::update_unit
