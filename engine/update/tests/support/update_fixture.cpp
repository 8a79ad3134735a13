/*
 * Builds the surroundings in which the update tests run: a runtime description over scratch
 * folders, signed manifests, and a coordinator whose states are recorded. A manifest is turned
 * into JSON, signed by the publisher helper and returned parsed, or as text that a scripted server
 * can send. The coordinator reports to a listener that appends to a shared list under a mutex, and
 * readers copy that list under the same mutex, so they may look while work is running.
 */
#include "engine/update/tests/support/update_fixture.h"

#include "common/json/json.h"
#include "engine/update/coordinator_state_json.h"
#include "updates/manifest_json.h"
#include "updates/tests/publisher.h"

#include <stdexcept>

namespace brackmoor::engine::update_unit {
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CoordinatorState and not move into testing.
void PrintTo(const CoordinatorState& state, std::ostream* out) {
  *out << common::json::to_string(serialize_coordinator_state(state));
}
}  // namespace brackmoor::engine::update_unit

namespace brackmoor::engine::update_unit::testing {

using Publisher = updates::testing::PublisherTest;

StateListener StateRecord::listener() {
  // The listener owns a share of the list, so it may outlive the StateRecord that made it.
  return [shared = shared_](CoordinatorState state) {
    std::lock_guard lock(shared->mutex);
    shared->states.push_back(std::move(state));
  };
}

std::vector<CoordinatorState> StateRecord::states() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->states;
}

std::size_t StateRecord::size() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->states.size();
}

updates::UpdateRuntime test_runtime(const std::filesystem::path& data_folder) {
  updates::UpdateRuntime runtime = Publisher::runtime();
  runtime.data_folder = data_folder / "profile";
  // Derived from data_folder, so it has to come after the line that sets it.
  runtime.update_storage_folder = updates::update_storage_folder(runtime.data_folder, runtime.descriptor);
  runtime.payload_folder = data_folder / "runtime" / "payload";
  std::filesystem::create_directories(runtime.data_folder);
  std::filesystem::create_directories(runtime.payload_folder);
  return runtime;
}

updates::Manifest test_release() { return Publisher::release(); }

std::vector<updates::SignedManifest> sign_manifests(const std::vector<updates::Manifest>& manifests) {
  std::vector<boost::json::value> payloads;
  for (const updates::Manifest& manifest : manifests) payloads.push_back(updates::build_manifest_value(manifest));
  return Publisher::sign(payloads);
}

std::string signed_manifest_text(const updates::Manifest& manifest) {
  const std::vector<updates::SignedManifest> signed_manifests = sign_manifests({manifest});
  return common::json::to_string(updates::build_signed_manifest_value(signed_manifests.at(0)));
}

// Relies on scratch being declared before update_runtime in the class.
UpdateTest::UpdateTest()
    : update_runtime(std::make_shared<const updates::UpdateRuntime>(test_runtime(scratch.path()))) {}

UpdateTest::~UpdateTest() = default;

std::shared_ptr<UpdateCoordinator> UpdateTest::make_coordinator(std::string_view origin, CoordinatorState initial,
                                                                UpdateClientLimits limits) {
  // Here runtime is the async fixture's run time, not update_runtime.
  auto client = create_update_client(origin, limits, &runtime.blocking_pool());
  // Throws because GoogleTest's ASSERT macros cannot be used in a function that returns a value.
  if (!client) throw std::runtime_error("no update client: " + updates::update_error_message(client.error()));
  return std::make_shared<UpdateCoordinator>(std::move(*client), update_runtime, record.listener(),
                                             runtime.blocking_pool(), std::move(initial));
}

}  // namespace brackmoor::engine::update_unit::testing
