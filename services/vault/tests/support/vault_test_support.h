// Shared pieces of the vault tests: a data folder with a vault file planted
// the way a damaged or hostile one would be, stored entries that pass the
// reader's checks, and the file's digest to show it was left alone.
#pragma once

#include "common/os/tests/temp_dir.h"
#include "services/credentials/protected_value.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace brackmoor::services::testing {

/// A stored entry of `project_id` that passes the reader's checks.
boost::json::object stored_entry(std::string_view id, std::string_view project_id, std::string_view tag,
                                 std::string_view type = "ssh");

/// The vault document's text for `entries`.
std::string document_text(const boost::json::array& entries);

/// The wrapper file's text for an envelope.
std::string wrapper_text(std::span<const std::uint8_t> envelope);

/// A data folder and its vault file.
class VaultFolder {
 public:
  VaultFolder();
  const std::filesystem::path& data() const { return dir_.path(); }
  std::filesystem::path file() const;
  /// Writes `bytes` as the vault file (the folder made 0700).
  void plant(std::string_view bytes) const;
  /// Plants `plaintext` sealed under `key` in a wrapper.
  void plant_sealed(const CredentialKey& key, std::string_view plaintext) const;
  /// The SHA-256 of the vault file; "" without one.
  std::string digest() const;

 private:
  common::os::testing::TempDir dir_;
};

}  // namespace brackmoor::services::testing
