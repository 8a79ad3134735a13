// The engine's side of the pet controller: the core reached through the
// pets' access object, and the desktop reached through the link.
#pragma once

#include "app-core/core/pet_access.h"
#include "engine/link/desktop_link.h"
#include "pets/controller/pet_host.h"

#include <memory>

namespace brackmoor::engine::pets_unit {

/// The core as the pets see it; every operation falls back when the core is gone.
class EnginePetHost final : public pets::PetHost {
 public:
  explicit EnginePetHost(core::PetCoreAccess access) : access_(std::move(access)) {}

  pets::PetSettings settings() override;
  Task<pets::PetOutcome<void>> save_settings(pets::PetSettings settings) override;
  bool is_ready() override;
  std::string assistant_name() override;
  std::optional<pets::ChatSnapshot> find_chat(const std::string& chat_id) override;
  std::optional<pets::ChatSnapshot> current_chat() override;
  std::optional<std::string> project_name(const std::optional<std::string>& project_id) override;
  Task<pets::PetOutcome<bj::value>> open_chat(std::optional<std::string> chat_id) override;

 private:
  core::PetCoreAccess access_;
};

/// Host requests and window events over the desktop link; the pets' events
/// are never skipped.
class EnginePetDesktop final : public pets::PetDesktop {
 public:
  explicit EnginePetDesktop(DesktopLinkPtr link) : link_(std::move(link)) {}

  Task<pets::PetOutcome<bj::value>> host_request(std::string method, bj::object args) override;
  pets::PetOutcome<void> emit(std::string window, std::string channel, bj::value value) override;

 private:
  DesktopLinkPtr link_;
};

/// The core's snapshot of a chat in the pets' form.
pets::ChatSnapshot pet_chat_from(core::PetChatSnapshot snapshot);

}  // namespace brackmoor::engine::pets_unit
