// The engine's installed knowledge of models: the catalogue files shipped
// with the runtime (immutable once loaded) and the public model directory
// laid over them, which a refresh replaces whole behind its own lock.
#pragma once

#include "common/errors/core_error.h"
#include "providers/stream/model_catalog.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::providers {

/// One catalogue or directory entry, shared by reference.
using SharedEntry = std::shared_ptr<const boost::json::value>;

inline constexpr std::size_t kCatalogFileLimit = 33'554'432;
inline constexpr std::size_t kOverridesFileLimit = 2'097'152;
inline constexpr std::size_t kCatalogEntryLimit = 20'000;
inline constexpr std::size_t kDirectoryByteLimit = 16'777'216;
inline constexpr std::size_t kDirectoryModelLimit = 20'000;
inline constexpr std::size_t kDirectoryIdByteLimit = 500;

inline constexpr std::string_view kCatalogMissingText = "The installed model catalog is missing.";
inline constexpr std::string_view kCatalogNotUtf8Text = "The installed model catalog is not valid UTF-8.";
inline constexpr std::string_view kCatalogEntriesText = "Invalid model catalog entries.";
inline constexpr std::string_view kCatalogEntryLimitText = "Model catalog exceeds its entry limit.";
inline constexpr std::string_view kCatalogProviderText = "Missing catalog provider.";
inline constexpr std::string_view kCatalogModelIdText = "Missing catalog model ID.";
inline constexpr std::string_view kDirectoryTooLargeText = "Model directory is too large.";
inline constexpr std::string_view kDirectoryInvalidText = "Invalid model directory.";
inline constexpr std::string_view kDirectoryModelIdText = "Invalid directory model ID.";
inline constexpr std::string_view kDirectoryVendorText = "Invalid directory model vendor.";

/// Status labels of an applied directory.
inline constexpr std::string_view kSavedDirectoryLabel = "Saved model information";
inline constexpr std::string_view kCurrentDirectoryLabel = "Current model information";

/// The model-list address of the OpenRouter API base in use.
std::string directory_source_address();

/// Pieces of `text` split at every byte that is not an ASCII letter or
/// digit, empty pieces dropped, lower-cased and joined by "-".
std::string normalize_model_key(std::string_view text);

/// The one permit of directory refreshes while it is held; given back when
/// it goes.
class RefreshPermit {
 public:
  explicit RefreshPermit(std::atomic<bool>& held) : held_(&held) {}
  RefreshPermit(RefreshPermit&& other) noexcept : held_(std::exchange(other.held_, nullptr)) {}
  RefreshPermit(const RefreshPermit&) = delete;
  RefreshPermit& operator=(const RefreshPermit&) = delete;
  RefreshPermit& operator=(RefreshPermit&&) = delete;
  ~RefreshPermit() {
    if (held_ != nullptr) held_->store(false, std::memory_order_release);
  }

 private:
  std::atomic<bool>* held_;
};

/// The parsed catalogue files and what is made of them once; defined where
/// they are read.
struct CatalogFiles;

class InstalledModelCatalog final : public ModelCatalog {
 public:
  explicit InstalledModelCatalog(std::shared_ptr<const CatalogFiles> files);
  ~InstalledModelCatalog() override;
  InstalledModelCatalog(const InstalledModelCatalog&) = delete;
  InstalledModelCatalog& operator=(const InstalledModelCatalog&) = delete;

  /// The catalogue file's entries in file order (no overrides).
  const std::vector<SharedEntry>& entries() const;
  /// {"updatedAt", "records", "source"} of the catalogue file.
  const boost::json::object& status() const;
  /// The entry under `key` ("provider/id"), overrides winning; null when none.
  SharedEntry keyed_entry(std::string_view key) const;

  /// Checks a directory document and replaces the directory with it; a
  /// failure changes nothing. The number of models on success.
  common::Result<std::uint64_t> apply_model_directory(std::string_view text, std::string_view label);
  /// The directory's status while it holds a key, else the catalogue's.
  boost::json::value model_directory_snapshot() const;
  /// Copies of the directory's raw models, none while it holds none.
  std::optional<boost::json::array> live_directory_models() const;
  /// The number of raw models in the directory.
  std::size_t directory_model_count() const;
  /// Whether the directory holds at least one key.
  bool directory_has_keys() const;
  /// The directory entry under `key`, made from its raw model (a new value
  /// on each call, equal for equal directories); null when none.
  SharedEntry directory_entry(std::string_view key) const;
  /// The one permit of directory refreshes, when free.
  std::optional<RefreshPermit> try_refresh_permit() {
    bool expected = false;
    if (!refresh_held_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return std::nullopt;
    return std::optional<RefreshPermit>(std::in_place, refresh_held_);
  }

  // ModelCatalog
  boost::json::object resolve_model_details(const Provider& provider, const ModelInfo& model) const override;
  boost::json::value price_usage(const Provider& provider, const ProviderTurnRequest& request,
                                 const boost::json::value& usage, bool estimated) const override;

 private:
  struct Directory;

  std::shared_ptr<const Directory> current_directory() const;

  const std::shared_ptr<const CatalogFiles> files_;
  const std::vector<SharedEntry> entries_;    // each shares files_
  mutable std::shared_mutex directory_lock_;  // guards directory_
  std::shared_ptr<const Directory> directory_;
  std::atomic<bool> refresh_held_{false};
};

/// Builds the catalogue from the two files' texts, catalogue first; the
/// directory starts empty.
common::Result<std::shared_ptr<InstalledModelCatalog>> load_model_catalog(std::string_view catalog_text,
                                                                          std::string_view overrides_text);

}  // namespace brackmoor::providers
