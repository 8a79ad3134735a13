/*
 * Chooses between two fixed texts by key presence alone, never reading the key.
 */
#include "engine/git/token_storage_label.h"

namespace brackmoor::engine::git_unit {

std::string storage_label(const services::CredentialKey& key) {
  return key.is_present() ? kProtectedStorageLabel : kSessionOnlyStorageLabel;
}

}  // namespace brackmoor::engine::git_unit
