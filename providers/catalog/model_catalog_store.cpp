/*
 * Holds the model catalogue in two layers: the installed catalogue with its overrides, fixed once
 * load_model_catalog has built it, and a live model directory that apply_model_directory replaces
 * as a whole. Both keep the parsed JSON and index it with tables of views and pointers, so the
 * texts and values must stay in place as long as the tables. A new directory is built and checked
 * apart, then swapped in under directory_lock_; readers take the shared lock just long enough to
 * copy the pointer or a small answer. Directory entries are made on lookup.
 */
#include "providers/catalog/model_catalog_store.h"

#include "common/json/json.h"
#include "common/text/time.h"
#include "common/url/openrouter_base.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

namespace brackmoor::providers {

namespace bj = boost::json;
using common::CoreError;

namespace catalog_store_local {
/// Keys of entries: views of texts that live as long as the table's owner.
using KeyTable = boost::unordered_flat_map<std::string_view, const bj::value*>;
}  // namespace catalog_store_local

// The installed texts as parsed, with the table that finds their entries. keyed points into
// catalog, overrides and keys, so none of these three may change once insert_keyed has run, and
// the object is handed on by pointer, not copied.
struct CatalogFiles {
  bj::value catalog;
  bj::value overrides;
  bj::object status;
  /// The keys of `keyed`, written one after another.
  std::string keys;
  catalog_store_local::KeyTable keyed;
};

// One applied state of the live directory, or the empty one a new catalogue starts with. It is
// filled before it is published as const, so a reader that holds it needs no lock.
struct InstalledModelCatalog::Directory {
  // A JSON value keeps the storage it is built with, so document is tied to the arena from the
  // start.
  explicit Directory(std::size_t first_block) : arena(first_block), document(bj::storage_ptr(&arena)) {}

  /// The model under `key`; null when none.
  const bj::object* find(std::string_view key) const {
    // A full id's key holds two slashes or more ("openrouter/" and the id's
    // own), a normalised key exactly one, so each is looked for in its
    // own table.
    constexpr std::string_view exact_prefix = "openrouter/";
    // "openrouter/openai/gpt-5" has a slash after the prefix, so "openai/gpt-5" is sought in
    // exact. "openrouter/auto" has none and is sought whole in normalised, as is "openai/gpt-5".
    const bool full_id = key.starts_with(exact_prefix) && key.find('/', exact_prefix.size()) != std::string_view::npos;
    const catalog_store_local::KeyTable& table = full_id ? exact : normalised;
    if (full_id) key.remove_prefix(exact_prefix.size());
    const auto found = table.find(key);
    // apply_model_directory files only objects, so get_object holds for every value in the tables.
    return found != table.end() ? &found->second->get_object() : nullptr;
  }

  /// The memory of the models as read and of the normalised keys. Values in
  /// it are not destroyed one by one; the arena frees them together, last.
  bj::monotonic_resource arena;
  // Declared after arena and so destroyed before it; the other order would leave the value in
  // freed memory.
  bj::value document;  // in the arena, so a parsed document moves in
  const bj::array* models = nullptr;
  bj::value status;
  /// The model-list address and the time of the apply, which every entry
  /// made from this directory carries.
  std::string source;
  std::string as_of;
  // The keys of both tables are views of texts in the arena: here the ids inside document, in
  // normalised the copies that file_normalised makes.
  catalog_store_local::KeyTable exact;       // the full id ("openrouter/" taken off)
  catalog_store_local::KeyTable normalised;  // vendor key, "/", normalised name
};

namespace catalog_store_local {

// Text that does not parse becomes a storage error; wrong content found in it later is reported as
// invalid.
common::Result<bj::value> parse_document(std::string_view text, bj::storage_ptr storage = {}) {
  auto parsed = common::json::parse(text, {.storage = std::move(storage)});
  if (!parsed) return std::unexpected(CoreError::storage(parsed.error().display()));
  return std::move(*parsed);
}

// The result points into document, which must outlive it and stay unchanged.
common::Result<const bj::array*> read_catalog_entries(const bj::value& document) {
  const bj::value* entries = document.is_object() ? document.get_object().if_contains("entries") : nullptr;
  if (entries == nullptr || !entries->is_array()) return std::unexpected(CoreError::invalid(std::string(kCatalogEntriesText)));
  if (entries->get_array().size() > kCatalogEntryLimit) {
    return std::unexpected(CoreError::invalid(std::string(kCatalogEntryLimitText)));
  }
  return &entries->get_array();
}

/// The entry's provider and id, both texts.
common::Result<std::pair<std::string_view, std::string_view>> entry_key_parts(const bj::value& entry) {
  const bj::object* object = entry.if_object();
  const bj::value* provider = object != nullptr ? object->if_contains("provider") : nullptr;
  if (provider == nullptr || !provider->is_string()) {
    return std::unexpected(CoreError::invalid(std::string(kCatalogProviderText)));
  }
  const bj::value* id = object->if_contains("id");
  if (id == nullptr || !id->is_string()) return std::unexpected(CoreError::invalid(std::string(kCatalogModelIdText)));
  return std::pair<std::string_view, std::string_view>(provider->get_string(), id->get_string());
}

/// Files both lists' entries under their keys, the catalogue's first, later
/// ones replacing earlier ones.
common::Status insert_keyed(const bj::array& entries, const bj::array& overrides, CatalogFiles& files) {
  // The first pass checks the entries and adds up the key lengths, the second writes the keys.
  // "openai" and "gpt-5" need 6 + 1 + 5 = 12 bytes for "openai/gpt-5".
  std::size_t key_bytes = 0;
  for (const bj::array* list : {&entries, &overrides}) {
    for (const bj::value& entry : *list) {
      auto parts = entry_key_parts(entry);
      if (!parts) return std::unexpected(std::move(parts.error()));
      key_bytes += parts->first.size() + 1 + parts->second.size();
    }
  }
  // Reserved whole, so the views into it stay where they point.
  files.keys.reserve(key_bytes);
  files.keyed.reserve(entries.size() + overrides.size());
  for (const bj::array* list : {&entries, &overrides}) {
    for (const bj::value& entry : *list) {
      // Dereferenced without a test because the first pass has already accepted this entry.
      const auto [provider, id] = *entry_key_parts(entry);
      const std::size_t start = files.keys.size();
      files.keys += provider;
      files.keys += '/';
      files.keys += id;
      files.keyed.insert_or_assign(std::string_view(files.keys).substr(start), &entry);
    }
  }
  return {};
}

// Null stands for a missing member and also for a document that is no object.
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
  // from_chars takes no leading blank or plus sign, and the test of the end refuses leftovers, so
  // "0.5x" is no number. It does read "inf" and "nan", which is why the callers test isfinite.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return number;
}

// A zero, negative, infinite or unreadable limit becomes null, meaning no known limit.
bj::value positive_limit(const bj::value* value) {
  const auto number = number_or_text(value);
  if (!number || !std::isfinite(*number) || *number <= 0) return nullptr;
  return *number;
}

// Turns a price per token into one per million: "0.000002" gives 2. Zero is kept as a real price,
// whereas a negative, unreadable or missing one becomes null.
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

// Relies on apply_model_directory having checked that the id is a text with a slash.
// "openai/gpt-5" is cut at the first slash into provider "openai" and id "gpt-5"; the provider
// keeps the directory's spelling, so "x-ai" is not mapped here.
bj::object directory_entry_of(const bj::object& model, std::string_view source, std::string_view as_of) {
  const std::string_view full = model.at("id").get_string();
  const std::size_t slash = full.find('/');
  bj::object pricing;
  pricing.reserve(6);
  pricing.emplace("inputPerMillion", per_million(path_member(model, "pricing", "prompt")));
  pricing.emplace("outputPerMillion", per_million(path_member(model, "pricing", "completion")));
  const bj::value* overrides = path_member(model, "pricing", "overrides");
  // True when the model lists at least one price override, so the two prices above do not hold in
  // every case.
  pricing.emplace("conditional", overrides != nullptr && overrides->is_array() && !overrides->get_array().empty());
  pricing.emplace("currency", "USD");
  pricing.emplace("source", source);
  pricing.emplace("asOf", as_of);

  bj::object entry;
  entry.reserve(10);
  entry.emplace("id", full.substr(slash + 1));
  entry.emplace("provider", full.substr(0, slash));
  bj::value context = positive_limit(model.if_contains("context_length"));
  // The directory's one context figure serves as the input limit too.
  entry.emplace("context", context);
  entry.emplace("input", context);
  entry.emplace("output", positive_limit(path_member(model, "top_provider", "max_completion_tokens")));
  entry.emplace("vision", has_image_input(model));
  entry.emplace("referencePricing", std::move(pricing));
  entry.emplace("source", source);
  // Copied straight into the entry's memory: a plain copy of a value would
  // take its memory from the directory's arena, which only grows.
  if (const bj::value* efforts = path_member(model, "reasoning", "supported_efforts")) {
    entry.emplace("efforts", *efforts);
  } else {
    entry.emplace("efforts", nullptr);
  }
  entry.emplace("liveDirectory", true);
  return entry;
}

// An empty id passes here, but it has no slash, so the caller's next check refuses it.
bool valid_directory_id(const bj::value* id) {
  if (id == nullptr || !id->is_string()) return false;
  const std::string_view text = id->get_string();
  if (text.size() > kDirectoryIdByteLimit) return false;
  return text.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

// Brings the directory's spelling in line with the key that catalog_vendor_key gives for "grok";
// otherwise lookups by vendor would miss these models.
std::string_view vendor_key(std::string_view vendor) { return vendor == "x-ai" ? std::string_view("xai") : vendor; }

/// normalize_model_key of `text` appended to `out`.
void append_normalized(std::string& out, std::string_view text) {
  // Marks where this text begins, since out may already hold "vendor/". A separator at the front
  // of the text then adds no dash.
  const std::size_t start = out.size();
  bool pending_separator = false;
  for (char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit) {
      // The dash is written only when another letter or digit follows, so runs shrink to one and a
      // trailing one vanishes: "Grok 4.1 (beta)" becomes "grok-4-1-beta". Bytes outside ASCII
      // count as separators too.
      pending_separator = out.size() > start;
      continue;
    }
    if (pending_separator) out += '-';
    pending_separator = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
}

}  // namespace catalog_store_local

std::string directory_source_address() {
  std::string source(common::url::openrouter_api_base());
  source += "/models";
  return source;
}

std::string normalize_model_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  catalog_store_local::append_normalized(out, text);
  return out;
}

// Expects files that load_model_catalog has checked, since "entries" is read without a test. The
// list is built from files_, so files_ must be initialised before entries_.
InstalledModelCatalog::InstalledModelCatalog(std::shared_ptr<const CatalogFiles> files)
    : files_(std::move(files)),
      entries_([this] {
        const bj::array& list = files_->catalog.get_object().at("entries").get_array();
        std::vector<SharedEntry> out;
        out.reserve(list.size());
        // Each pointer shares ownership of the files as a whole while pointing at one entry, so an
        // entry held by a caller outlives the catalogue object without being copied.
        for (const bj::value& entry : list) out.emplace_back(files_, &entry);
        return out;
      }()),
      directory_(std::make_shared<const Directory>(1024)) {}

InstalledModelCatalog::~InstalledModelCatalog() = default;

const std::vector<SharedEntry>& InstalledModelCatalog::entries() const { return entries_; }

const bj::object& InstalledModelCatalog::status() const { return files_->status; }

// Overrides are found here, while entries() lists just the catalogue's own. The key is matched as
// it stands, with no normalising.
SharedEntry InstalledModelCatalog::keyed_entry(std::string_view key) const {
  const auto found = files_->keyed.find(key);
  return found != files_->keyed.end() ? SharedEntry(files_, found->second) : nullptr;
}

// Copies the pointer under the shared lock. The caller then reads without a lock, and its copy
// keeps that directory alive even if a new one is applied meanwhile.
std::shared_ptr<const InstalledModelCatalog::Directory> InstalledModelCatalog::current_directory() const {
  std::shared_lock lock(directory_lock_);
  return directory_;
}

common::Result<std::uint64_t> InstalledModelCatalog::apply_model_directory(std::string_view text,
                                                                           std::string_view label) {
  using namespace catalog_store_local;
  // Checked before parsing, so an oversized text costs no memory for its values.
  if (text.size() > kDirectoryByteLimit) return std::unexpected(CoreError::invalid(std::string(kDirectoryTooLargeText)));
  // The models are kept as read, in an arena of their own: made together
  // and freed together when the directory is replaced. An entry is made
  // from its model only when it is looked up.
  auto next = std::make_shared<Directory>(text.size());
  auto document = parse_document(text, bj::storage_ptr(&next->arena));
  if (!document) return std::unexpected(std::move(document.error()));
  // Both values use the same arena, so this moves instead of copying. The pointers and views below
  // are taken after it, when the document is in its final place.
  next->document = std::move(*document);
  const bj::value* data = next->document.is_object() ? next->document.get_object().if_contains("data") : nullptr;
  // An empty list is refused like a malformed one. Every failure from the start down to the swap
  // returns before directory_ is touched, so the directory in use stays as it was.
  if (data == nullptr || !data->is_array() || data->get_array().empty() ||
      data->get_array().size() > kDirectoryModelLimit) {
    return std::unexpected(CoreError::invalid(std::string(kDirectoryInvalidText)));
  }
  next->as_of = common::text::now_rfc3339();
  next->source = directory_source_address();

  const bj::array& models = data->get_array();
  next->models = &models;
  next->exact.reserve(models.size());
  // Up to two keys for a model: one from its id and one from its canonical slug.
  next->normalised.reserve(models.size() * 2);
  std::string key;
  // A normalised key lives in the arena beside its model.
  const auto file_normalised = [&](std::string_view vendor, std::string_view name, const bj::value& model) {
    // "x-ai" and "Grok 4.1" are filed under "xai/grok-4-1".
    key.assign(vendor_key(vendor));
    key += '/';
    catalog_store_local::append_normalized(key, name);
    // The next call overwrites key, so the table needs a copy that stays. The slash makes it at
    // least one byte long.
    char* kept = static_cast<char*>(next->arena.allocate(key.size(), 1));
    std::memcpy(kept, key.data(), key.size());
    next->normalised.insert_or_assign(std::string_view(kept, key.size()), &model);
  };
  for (const bj::value& model : models) {
    const bj::object* object = model.if_object();
    const bj::value* id = object != nullptr ? object->if_contains("id") : nullptr;
    if (!valid_directory_id(id)) return std::unexpected(CoreError::invalid(std::string(kDirectoryModelIdText)));
    const std::string_view full = id->get_string();
    const std::size_t slash = full.find('/');
    if (slash == std::string_view::npos) return std::unexpected(CoreError::invalid(std::string(kDirectoryVendorText)));
    const std::string_view vendor = full.substr(0, slash);
    // On a repeated id the later model wins, while the record count below still includes both.
    next->exact.insert_or_assign(full, &model);
    file_normalised(vendor, full.substr(slash + 1), model);
    if (const bj::value* slug = object->if_contains("canonical_slug"); slug != nullptr && slug->is_string()) {
      const std::string_view slug_text = slug->get_string();
      if (const std::size_t cut = slug_text.find('/'); cut != std::string_view::npos) {
        // The slug's name goes under the vendor of the id, whatever vendor the slug itself names.
        // If it equals the id's name, the same key is merely assigned again.
        file_normalised(vendor, slug_text.substr(cut + 1), model);
      }
    }
  }
  const std::uint64_t records = models.size();
  bj::object status;
  status.reserve(4);
  status.emplace("updatedAt", next->as_of);
  status.emplace("records", records);
  status.emplace("source", next->source);
  status.emplace("status", label);
  next->status = std::move(status);

  // Declared outside the locked block so that the swap alone happens under the lock. A reader
  // still holding the old directory keeps it alive, and the last holder frees it.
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
  // exact is empty until the first successful apply, and until then the installed catalogue's
  // status answers. The copy is made while the lock is held.
  if (!directory_->exact.empty()) return directory_->status;
  return files_->status;
}

std::optional<bj::array> InstalledModelCatalog::live_directory_models() const {
  const std::shared_ptr<const Directory> current = current_directory();
  // models is null only before the first apply. An empty list cannot occur, so nullopt means that
  // no directory was applied.
  if (current->models == nullptr) return std::nullopt;
  // Deep copies in the default memory: the arena's values never leave it.
  return bj::array(current->models->begin(), current->models->end());
}

std::size_t InstalledModelCatalog::directory_model_count() const {
  std::shared_lock lock(directory_lock_);
  return directory_->models != nullptr ? directory_->models->size() : 0;
}

bool InstalledModelCatalog::directory_has_keys() const {
  std::shared_lock lock(directory_lock_);
  return !directory_->exact.empty();
}

// Each call builds a fresh value with its own memory, so the entry stays valid after the directory
// is replaced. Holding current keeps the model in place while it is read.
SharedEntry InstalledModelCatalog::directory_entry(std::string_view key) const {
  const std::shared_ptr<const Directory> current = current_directory();
  const bj::object* model = current->find(key);
  if (model == nullptr) return nullptr;
  return std::make_shared<const bj::value>(
      catalog_store_local::directory_entry_of(*model, current->source, current->as_of));
}

common::Result<std::shared_ptr<InstalledModelCatalog>> load_model_catalog(std::string_view catalog_text,
                                                                          std::string_view overrides_text) {
  using namespace catalog_store_local;
  auto files = std::make_shared<CatalogFiles>();
  auto catalog = parse_document(catalog_text);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  // Both documents are moved into files before any pointer into them is taken; insert_keyed then
  // stores addresses that remain good, because only the shared pointer moves from here on.
  files->catalog = std::move(*catalog);
  auto overrides = parse_document(overrides_text);
  if (!overrides) return std::unexpected(std::move(overrides.error()));
  files->overrides = std::move(*overrides);
  auto entries = read_catalog_entries(files->catalog);
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto override_entries = read_catalog_entries(files->overrides);
  if (!override_entries) return std::unexpected(std::move(override_entries.error()));
  // The overrides are passed second, which lets them win over a catalogue entry with the same
  // provider and id.
  if (auto inserted = insert_keyed(**entries, **override_entries, *files); !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  files->status.reserve(3);
  files->status.emplace("updatedAt", member_copy(files->catalog, "generatedAt"));
  // Counts the catalogue's entries; overrides are not included.
  files->status.emplace("records", static_cast<std::uint64_t>((*entries)->size()));
  files->status.emplace("source", member_copy(files->catalog, "source"));
  return std::make_shared<InstalledModelCatalog>(std::move(files));
}

}  // namespace brackmoor::providers
