/*
 * Builds vault files in layers: an entry goes into a document, the document is sealed into an
 * envelope, and the envelope is put as base64 into the wrapper that is written to disk. A test can
 * stop at any layer and plant damaged bytes instead, then compare digests to see whether the file
 * changed.
 */
#include "services/vault/tests/support/vault_test_support.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/text/base64.h"
#include "services/credentials/tests/support/credential_test_support.h"
#include "services/vault/vault_file.h"

#include <sys/stat.h>

#include <fstream>

namespace brackmoor::services::testing {

namespace bj = boost::json;

bj::object stored_entry(std::string_view id, std::string_view project_id, std::string_view tag, std::string_view type) {
  bj::object entry;
  entry["id"] = id;
  entry["projectId"] = project_id;
  entry["tag"] = tag;
  entry["type"] = type;
  entry["host"] = "h.example";
  entry["port"] = 22;
  entry["basePath"] = "/";
  entry["username"] = "u";
  // Derived from the id, so entries can be told apart: id "a" gets "pw-a".
  entry["password"] = "pw-" + std::string(id);
  entry["authType"] = type == "https" ? "basic" : "password";
  entry["actions"] = "";
  entry["hostFingerprint"] = "";
  entry["createdAt"] = "2026-01-01T00:00:00.000Z";
  entry["updatedAt"] = "2026-01-01T00:00:00.000Z";
  return entry;
}

std::string document_text(const bj::array& entries) {
  bj::object document;
  document["schema"] = 1;
  document["entries"] = entries;
  return common::json::to_string(document);
}

std::string wrapper_text(std::span<const std::uint8_t> envelope) {
  // Base64 has no character that JSON must escape, so plain joining gives valid JSON.
  return R"({"schema":1,"encrypted":")" + common::text::base64_encode(envelope) + "\"}";
}

VaultFolder::VaultFolder() = default;

std::filesystem::path VaultFolder::file() const { return vault_file_path(data()); }

void VaultFolder::plant(std::string_view bytes) const {
  // create_directories leaves the mode to the umask, hence the explicit mode afterwards.
  std::filesystem::create_directories(file().parent_path());
  ::chmod(file().parent_path().c_str(), 0700);
  common::os::testing::write_plain(file(), bytes);
}

void VaultFolder::plant_sealed(const CredentialKey& key, std::string_view plaintext) const {
  // value() throws if sealing fails, so no half-made file is planted.
  plant(wrapper_text(protect_value(key, bytes_of(plaintext)).value()));
}

std::string VaultFolder::digest() const {
  // symlink_status does not follow a link, so a link at this path is not taken for a missing file.
  if (!std::filesystem::exists(std::filesystem::symlink_status(file()))) return "";
  // Read in one piece: the files of the size-limit tests are megabytes.
  std::ifstream in(file(), std::ios::binary);
  std::string bytes(std::filesystem::file_size(file()), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return common::crypto::sha256_hex(bytes);
}

}  // namespace brackmoor::services::testing
