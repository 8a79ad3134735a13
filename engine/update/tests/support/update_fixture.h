// Shared pieces of the update operations' tests: a real run time, an update
// runtime over a scratch data folder that trusts the test publisher's key,
// a coordinator whose listener records every state it is told, and signed
// manifests made by the independent publisher (updates/tests/release_tool.py).
#pragma once

#include "common/async/tests/support/async_test_support.h"
#include "common/http/tests/support/test_pki.h"
#include "common/os/tests/temp_dir.h"
#include "engine/update/update_client.h"
#include "engine/update/update_coordinator.h"
#include "updates/manifest.h"
#include "updates/tests/test_support.h"
#include "updates/update_runtime.h"

#include <boost/json/value.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::engine::update_unit {
/// Shows a state's members in failure messages.
void PrintTo(const CoordinatorState& state, std::ostream* out);
}  // namespace brackmoor::engine::update_unit

namespace brackmoor::engine::update_unit::testing {

/// A folder under the system's temporary folder, removed with its content.
using ScratchFolder = common::os::testing::TempDir;

/// Every state the listener was told, in order.
class StateRecord {
 public:
  StateListener listener();
  std::vector<CoordinatorState> states() const;
  std::size_t size() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::vector<CoordinatorState> states;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

/// The installed runtime the tests run as: version 1.0.0 of the family
/// "ff..ff", trusting the test publisher.
updates::UpdateRuntime test_runtime(const std::filesystem::path& data_folder);
/// A well-formed release 1.1.0 of that family with a full archive record.
updates::Manifest test_release();
/// The manifests signed by the publisher, read back by the engine's parser.
std::vector<updates::SignedManifest> sign_manifests(const std::vector<updates::Manifest>& manifests);
/// The publisher's JSON text of one signed manifest.
std::string signed_manifest_text(const updates::Manifest& manifest);

/// A real run time and a scratch data folder with an update runtime over it.
class UpdateTest : public common::async::testing::AsyncTest {
 protected:
  UpdateTest();
  ~UpdateTest() override;

  /// A coordinator over the test runtime fetching from `origin`, its state
  /// starting as `initial`.
  std::shared_ptr<UpdateCoordinator> make_coordinator(std::string_view origin, CoordinatorState initial,
                                                      UpdateClientLimits limits = {});

  ScratchFolder scratch;
  std::shared_ptr<const updates::UpdateRuntime> update_runtime;
  StateRecord record;
};

/// An UpdateTest whose clients trust the test CA, which signs the scripted
/// origins' certificates; named before each test makes its coordinator.
class TrustedOriginTest : public UpdateTest {
 protected:
  common::http::testing::ScopedEnvironmentVariable trust_{"SSL_CERT_FILE",
                                                          common::http::testing::test_pki().trusted_ca.string()};
};

}  // namespace brackmoor::engine::update_unit::testing
