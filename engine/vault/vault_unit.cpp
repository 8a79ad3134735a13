/*
 * Opens the process's one vault service and turns it into registration rows. open_vault_unit
 * builds the service from the context and provides it to other units, then make_vault_unit binds
 * it to the desktop methods and the model tool.
 */
#include "engine/vault/vault_unit.h"

#include "engine/native_helpers/legacy_key.h"
#include "engine/unit/unit_spec.h"
#include "engine/vault/secret_list_tool.h"
#include "engine/vault/vault_actions.h"

#include <utility>

namespace brackmoor::engine::vault_unit {

core::Unit make_vault_unit(services::VaultServiceHandle service) {
  core::Unit unit;
  for (const VaultMethod& method : kVaultMethods) {
    core::HostMethodRow row;
    row.name = method.name;
    // Each handler holds its own service handle; method may be captured by reference because it
    // names an element of the static table, not a loop copy.
    row.handler = [service, &method](bj::object args, core::HostActionContext context) {
      return vault_host_action(service, method, std::move(args), std::move(context));
    };
    unit.host_methods.push_back(std::move(row));
  }
  core::ToolFamilyRow family;
  // Lists public data only: offered at "read" access and never asks first.
  family.tools.push_back(core::ToolTraits{
      .name = kSecretListTool, .read_only = true, .needs_approval = false, .offer = core::ToolOffer::Always});
  // Moved only here, after the handlers above have taken their copies.
  family.provider = std::make_shared<SecretListProvider>(std::move(service));
  unit.tool_families.push_back(std::move(family));
  return unit;
}

Task<Result<core::Unit>> open_vault_unit(const UnitContext& context) {
  auto helpers = context.need<native_helpers_unit::NativeHelpers>();
  if (!helpers) co_return std::unexpected(std::move(helpers.error()));
  // Only the rows are wanted without the credentials: an absent key stands in.
  services::CredentialKeyHandle key = context.credentials ? context.credentials->credential_key()
                                                          : services::new_credential_key(std::nullopt).value();
  auto service = std::make_shared<services::VaultService>(context.data_dir, std::move(key),
                                                          native_helpers_unit::legacy_key_source(*helpers), context.privacy_lock,
                                                          *context.blocking_pool);
  // The one vault service of the process: the saved-secret actions use it too.
  if (auto provided = context.provide(service); !provided) co_return std::unexpected(std::move(provided.error()));
  co_return make_vault_unit(std::move(service));
}


// The declared need matches the context.need call in open_vault_unit, and the declared service
// matches its provide call; change them together.
std::vector<UnitSpec> vault_unit_specs() {
  return {{.name = "secrets vault",
           .open = open_vault_unit,
           .needs = services<native_helpers_unit::NativeHelpers>(),
           .provides = services<services::VaultService>()}};
}

}  // namespace brackmoor::engine::vault_unit
