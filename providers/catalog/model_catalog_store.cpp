#include "providers/catalog/model_catalog_store.h"

#include "common/json/json.h"
#include "common/text/time.h"
#include "common/url/openrouter_base.h"

#include <boost/json/monotonic_resource.hpp>

#include <charconv>
#include <cmath>
#include <mutex>
#include <utility>

namespace brackmoor::providers {

namespace bj = boost::json;
using common::CoreError;

namespace catalog_store_local {

common::Result<bj::value> parse_document(std::string_view text, bj::storage_ptr storage = {}) {
  auto parsed = common::json::parse(text, {.storage = std::move(storage)});
  if (!parsed) return std::unexpected(CoreError::storage(parsed.error().display()));
  return std::move(*parsed);
}

// Takes the entries out of the parsed document (moved, not copied: the
// document is dropped once the catalogue is read).
common::Result<std::vector<SharedEntry>> read_catalog_entries(bj::value& document) {
  bj::value* entries = document.is_object() ? document.get_object().if_contains("entries") : nullptr;
  if (entries == nullptr || !entries->is_array()) return std::unexpected(CoreError::invalid(std::string(kCatalogEntriesText)));
  bj::array& list = entries->get_array();
  if (list.size() > kCatalogEntryLimit) return std::unexpected(CoreError::invalid(std::string(kCatalogEntryLimitText)));
  std::vector<SharedEntry> out;
  out.reserve(list.size());
  for (bj::value& entry : list) out.push_back(std::make_shared<const bj::value>(std::move(entry)));
  return out;
}

common::Status insert_keyed(const std::vector<SharedEntry>& entries,
                            std::unordered_map<std::string, SharedEntry>& keyed) {
  for (const SharedEntry& entry : entries) {
    const bj::object* object = entry->if_object();
    const bj::value* provider = object != nullptr ? object->if_contains("provider") : nullptr;
    if (provider == nullptr || !provider->is_string()) {
      return std::unexpected(CoreError::invalid(std::string(kCatalogProviderText)));
    }
    const bj::value* id = object->if_contains("id");
    if (id == nullptr || !id->is_string()) return std::unexpected(CoreError::invalid(std::string(kCatalogModelIdText)));
    std::string key(provider->get_string());
    key += '/';
    key += id->get_string();
    keyed.insert_or_assign(std::move(key), entry);
  }
  return {};
}

bj::value member_copy(const bj::value& document, std::string_view key) {
  const bj::value* found = document.is_object() ? document.get_object().if_contains(key) : nullptr;
  return found != nullptr ? *found : bj::value(nullptr);
}

/// A number, or a text that reads whole as a decimal floating-point number.
std::optional<double> number_or_text(const bj::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return value->to_number<double>();
  if (!value->is_string()) return std::nullopt;
  const std::string_view text = value->get_string();
  double number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return number;
}

bj::value positive_limit(const bj::value* value) {
  const auto number = number_or_text(value);
  if (!number || !std::isfinite(*number) || *number <= 0) return nullptr;
  return *number;
}

bj::value per_million(const bj::value* value) {
  const auto number = number_or_text(value);
  if (!number || !std::isfinite(*number) || *number < 0) return nullptr;
  // Negative zero reads as zero.
  return *number == 0 ? 0.0 : *number * 1'000'000.0;
}

const bj::value* path_member(const bj::object& object, std::string_view first, std::string_view second) {
  const bj::value* outer = object.if_contains(first);
  if (outer == nullptr || !outer->is_object()) return nullptr;
  return outer->get_object().if_contains(second);
}

bool has_image_input(const bj::object& model) {
  const bj::value* modalities = path_member(model, "architecture", "input_modalities");
  if (modalities == nullptr || !modalities->is_array()) return false;
  for (const bj::value& element : modalities->get_array()) {
    if (element.is_string() && element.get_string() == "image") return true;
  }
  return false;
}

bj::object directory_entry_of(const bj::object& model, std::string_view vendor, std::string_view name,
                              const std::string& source, const std::string& as_of, const bj::storage_ptr& storage) {
  bj::object pricing(storage);
  pricing.reserve(6);
  pricing.emplace("inputPerMillion", per_million(path_member(model, "pricing", "prompt")));
  pricing.emplace("outputPerMillion", per_million(path_member(model, "pricing", "completion")));
  const bj::value* overrides = path_member(model, "pricing", "overrides");
  pricing.emplace("conditional", overrides != nullptr && overrides->is_array() && !overrides->get_array().empty());
  pricing.emplace("currency", "USD");
  pricing.emplace("source", source);
  pricing.emplace("asOf", as_of);

  bj::object entry(storage);
  entry.reserve(10);
  entry.emplace("id", name);
  entry.emplace("provider", vendor);
  bj::value context = positive_limit(model.if_contains("context_length"));
  entry.emplace("context", context);
  entry.emplace("input", context);
  entry.emplace("output", positive_limit(path_member(model, "top_provider", "max_completion_tokens")));
  entry.emplace("vision", has_image_input(model));
  entry.emplace("referencePricing", std::move(pricing));
  entry.emplace("source", source);
  const bj::value* efforts = path_member(model, "reasoning", "supported_efforts");
  entry.emplace("efforts", efforts != nullptr ? *efforts : bj::value(nullptr));
  entry.emplace("liveDirectory", true);
  return entry;
}

bool valid_directory_id(const bj::value* id) {
  if (id == nullptr || !id->is_string()) return false;
  const std::string_view text = id->get_string();
  if (text.size() > kDirectoryIdByteLimit) return false;
  return text.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

std::string vendor_key(std::string_view vendor) { return vendor == "x-ai" ? std::string("xai") : std::string(vendor); }

}  // namespace catalog_store_local

std::string directory_source_address() {
  std::string source(common::url::openrouter_api_base());
  source += "/models";
  return source;
}

std::string normalize_model_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_separator = false;
  for (char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit) {
      pending_separator = !out.empty();
      continue;
    }
    if (pending_separator) out += '-';
    pending_separator = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

InstalledModelCatalog::InstalledModelCatalog(std::vector<SharedEntry> entries, bj::object status,
                                             std::unordered_map<std::string, SharedEntry> keyed)
    : entries_(std::move(entries)),
      status_(std::move(status)),
      keyed_(std::move(keyed)),
      directory_(std::make_shared<const Directory>()) {}

SharedEntry InstalledModelCatalog::keyed_entry(const std::string& key) const {
  const auto found = keyed_.find(key);
  return found != keyed_.end() ? found->second : nullptr;
}

common::Result<std::uint64_t> InstalledModelCatalog::apply_model_directory(std::string_view text,
                                                                           std::string_view label) {
  using namespace catalog_store_local;
  if (text.size() > kDirectoryByteLimit) return std::unexpected(CoreError::invalid(std::string(kDirectoryTooLargeText)));
  // The directory's trees (the models as read and the entries made from
  // them) live in one arena: tens of thousands of small blocks, made
  // together and freed together when the directory is replaced.
  const bj::storage_ptr storage = bj::make_shared_resource<bj::monotonic_resource>();
  auto document = parse_document(text, storage);
  if (!document) return std::unexpected(std::move(document.error()));
  const bj::value* data = document->is_object() ? document->get_object().if_contains("data") : nullptr;
  if (data == nullptr || !data->is_array() || data->get_array().empty() ||
      data->get_array().size() > kDirectoryModelLimit) {
    return std::unexpected(CoreError::invalid(std::string(kDirectoryInvalidText)));
  }
  const std::string as_of = common::text::now_rfc3339();
  const std::string source = directory_source_address();

  auto next = std::make_shared<Directory>();
  bj::array& models = document->get_object()["data"].get_array();
  next->raw.reserve(models.size());
  next->keyed.reserve(models.size() * 3);
  for (bj::value& model : models) {
    const bj::object* object = model.if_object();
    const bj::value* id = object != nullptr ? object->if_contains("id") : nullptr;
    if (!valid_directory_id(id)) return std::unexpected(CoreError::invalid(std::string(kDirectoryModelIdText)));
    const std::string_view full = id->get_string();
    const std::size_t slash = full.find('/');
    if (slash == std::string_view::npos) return std::unexpected(CoreError::invalid(std::string(kDirectoryVendorText)));
    const std::string_view vendor = full.substr(0, slash);
    auto entry = std::make_shared<const bj::value>(directory_entry_of(*object, vendor, full.substr(slash + 1), source, as_of, storage));
    const std::string vendor_part = vendor_key(vendor);
    next->keyed.insert_or_assign("openrouter/" + std::string(full), entry);
    next->keyed.insert_or_assign(vendor_part + "/" + normalize_model_key(full.substr(slash + 1)), entry);
    if (const bj::value* slug = object->if_contains("canonical_slug"); slug != nullptr && slug->is_string()) {
      const std::string_view slug_text = slug->get_string();
      if (const std::size_t cut = slug_text.find('/'); cut != std::string_view::npos) {
        next->keyed.insert_or_assign(vendor_part + "/" + normalize_model_key(slug_text.substr(cut + 1)), entry);
      }
    }
    next->raw.push_back(std::move(model));
  }
  const std::uint64_t records = next->raw.size();
  bj::object status;
  status.reserve(4);
  status.emplace("updatedAt", as_of);
  status.emplace("records", records);
  status.emplace("source", source);
  status.emplace("status", label);
  next->status = std::move(status);

  std::shared_ptr<const Directory> replaced;
  {
    std::unique_lock lock(directory_lock_);
    replaced = std::exchange(directory_, std::move(next));
  }
  // The old directory is freed outside the lock.
  replaced.reset();
  return records;
}

bj::value InstalledModelCatalog::model_directory_snapshot() const {
  std::shared_lock lock(directory_lock_);
  if (!directory_->keyed.empty()) return directory_->status;
  return status_;
}

std::optional<bj::array> InstalledModelCatalog::live_directory_models() const {
  std::shared_ptr<const Directory> current;
  {
    std::shared_lock lock(directory_lock_);
    current = directory_;
  }
  if (current->raw.empty()) return std::nullopt;
  return bj::array(current->raw.begin(), current->raw.end());
}

std::size_t InstalledModelCatalog::directory_model_count() const {
  std::shared_lock lock(directory_lock_);
  return directory_->raw.size();
}

bool InstalledModelCatalog::directory_has_keys() const {
  std::shared_lock lock(directory_lock_);
  return !directory_->keyed.empty();
}

SharedEntry InstalledModelCatalog::directory_entry(const std::string& key) const {
  std::shared_lock lock(directory_lock_);
  const auto found = directory_->keyed.find(key);
  return found != directory_->keyed.end() ? found->second : nullptr;
}

common::Result<std::shared_ptr<InstalledModelCatalog>> load_model_catalog(std::string_view catalog_text,
                                                                          std::string_view overrides_text) {
  using namespace catalog_store_local;
  auto catalog = parse_document(catalog_text);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  auto overrides = parse_document(overrides_text);
  if (!overrides) return std::unexpected(std::move(overrides.error()));
  auto entries = read_catalog_entries(*catalog);
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto override_entries = read_catalog_entries(*overrides);
  if (!override_entries) return std::unexpected(std::move(override_entries.error()));
  std::unordered_map<std::string, SharedEntry> keyed;
  keyed.reserve(entries->size() + override_entries->size());
  if (auto inserted = insert_keyed(*entries, keyed); !inserted) return std::unexpected(std::move(inserted.error()));
  if (auto inserted = insert_keyed(*override_entries, keyed); !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  bj::object status;
  status.reserve(3);
  status.emplace("updatedAt", member_copy(*catalog, "generatedAt"));
  status.emplace("records", static_cast<std::uint64_t>(entries->size()));
  status.emplace("source", member_copy(*catalog, "source"));
  return std::make_shared<InstalledModelCatalog>(std::move(*entries), std::move(status), std::move(keyed));
}

}  // namespace brackmoor::providers
