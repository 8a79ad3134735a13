/*
 * Turns the installed catalogue files into one in-memory catalogue and lays a saved model
 * directory over it. The catalogue and its overrides are required, so a failure to read or parse
 * either goes back to the caller. A directory is optional: a candidate that cannot be read, is
 * absent or does not apply is passed over.
 */
#include "engine/model_catalog/catalog_loading.h"

#include "common/text/text.h"
#include "services/storage/private_storage.h"

namespace brackmoor::engine::model_catalog_unit {

namespace providers = brackmoor::providers;
using common::CoreError;

common::Result<std::string> read_installed_catalog_text(const std::filesystem::path& runtime_root,
                                                        std::string_view name, std::uint64_t limit) {
  auto read = services::read_private_file(runtime_root / "data" / name, limit);
  if (!read) return std::unexpected(CoreError::storage(std::move(read.error())));
  // The read has two layers: the outer result reports a failed read, the inner one is empty when
  // there is no such file.
  if (!*read) return std::unexpected(CoreError::invalid(std::string(providers::kCatalogMissingText)));
  if (!common::text::is_valid_utf8(**read)) {
    return std::unexpected(CoreError::invalid(std::string(providers::kCatalogNotUtf8Text)));
  }
  return std::move(**read);
}

common::Result<std::shared_ptr<providers::InstalledModelCatalog>> load_model_catalog_and_directory(
    const std::filesystem::path& runtime_root, const std::filesystem::path& data_dir) {
  auto catalog_text = read_installed_catalog_text(runtime_root, "model-catalog.json", providers::kCatalogFileLimit);
  if (!catalog_text) return std::unexpected(std::move(catalog_text.error()));
  auto overrides_text =
      read_installed_catalog_text(runtime_root, "model-overrides.json", providers::kOverridesFileLimit);
  if (!overrides_text) return std::unexpected(std::move(overrides_text.error()));
  auto catalog = providers::load_model_catalog(*catalog_text, *overrides_text);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  // The parsed catalogue is all that is used from here on, so the larger text is released before a
  // directory file is read into memory.
  catalog_text->clear();
  catalog_text->shrink_to_fit();
  // The order is the priority: the profile's cache is tried before the directory shipped with the
  // runtime.
  const std::filesystem::path candidates[] = {data_dir / "model-directory-cache.json",
                                              runtime_root / "data/model-directory.json"};
  for (const auto& candidate : candidates) {
    auto bytes = services::read_private_file(candidate, providers::kDirectoryByteLimit);
    if (!bytes || !*bytes) continue;
    // Being readable is not enough to end the search. A cache holding {"data":[]} is refused here,
    // and the loop goes on to the shipped file.
    if ((*catalog)->apply_model_directory(**bytes, providers::kSavedDirectoryLabel)) break;
  }
  return catalog;
}

}  // namespace brackmoor::engine::model_catalog_unit
