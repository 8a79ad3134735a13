// The start's loading of the model catalogue shipped in the runtime's "data"
// group, and of the saved model directory laid over it.
#pragma once

#include "common/errors/core_error.h"
#include "providers/catalog/model_catalog_store.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace brackmoor::engine::model_catalog_unit {

/// One file of the runtime's "data" group as UTF-8 text: missing, not
/// UTF-8, or unreadable each with its own error.
common::Result<std::string> read_installed_catalog_text(const std::filesystem::path& runtime_root,
                                                        std::string_view name, std::uint64_t limit);

/// The catalogue (model-catalog.json, then model-overrides.json), with the
/// first directory that applies of the data folder's cache and the
/// runtime's default; the directory step never fails the start and writes
/// nothing.
common::Result<std::shared_ptr<providers::InstalledModelCatalog>> load_model_catalog_and_directory(
    const std::filesystem::path& runtime_root, const std::filesystem::path& data_dir);

}  // namespace brackmoor::engine::model_catalog_unit
