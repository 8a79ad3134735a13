/*
 * Keeps index.json, the pet folders and the PetLibrary object in step while pets are loaded,
 * listed, installed and removed. An install reads its source into memory through the folder or ZIP
 * route, checks it, then writes a new folder and puts the index entry last; a removal takes the
 * entry out first and deletes the folder afterwards. In both, library.entries changes after
 * index.json has been replaced, so a failed index write leaves memory and disk agreeing.
 * Installing and removing load the library first if that has not happened, while load_pet and
 * list_pets work with what the object already holds.
 */
#include "pets/library/pet_library.h"

#include "common/os/files.h"
#include "common/os/owned_file.h"
#include "common/text/ids.h"
#include "common/text/text.h"
#include "pets/library/pet_files.h"
#include "pets/library/pet_zip.h"
#include "pets/library/sprite_sheet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brackmoor::pets {

namespace os = common::os;

namespace {

// Tells an absent file from one that could not be read; load_pet_library takes the first as an
// empty library and stops on the second.
bool is_missing(const PetLibraryError& error) {
  return error.kind == PetLibraryErrorKind::File && error.io == std::errc::no_such_file_or_directory;
}

// Makes `folder` exist with its missing ancestors and holds it to a real
// directory; `refusal` when it is anything else.
PetResult<void> make_library_folder(const fs::path& folder, std::string_view refusal) {
  auto made = os::ensure_private_dir(folder);
  // These two errors mean that something other than a directory is in the way. They fall through
  // to the check below, so the user gets the refusal sentence and not the system's text.
  if (!made && made.error() != std::errc::not_a_directory && made.error() != std::errc::file_exists) {
    return pet_file_error(made.error());
  }
  if (!os::is_real_directory(folder)) return pet_message(refusal);
  return {};
}

// `folder` must be a real directory; `refusal` when it is something else.
PetResult<void> require_regular_directory(const fs::path& folder, std::string_view refusal) {
  // Two failures are kept apart: a path that cannot be looked at passes on its I/O error, and one
  // that is a link or another type gets `refusal`.
  auto regular = is_regular_directory(folder);
  if (!regular) return std::unexpected(regular.error());
  if (!*regular) return pet_message(refusal);
  return {};
}

PetResult<PetManifest> read_manifest_file(const fs::path& path) {
  auto text = read_pet_file(path, kManifestFileLimit);
  if (!text) return std::unexpected(text.error());
  return read_valid_pet_manifest(*text);
}

// The one name an installed sheet may have, built from the extension in lower case: a path with
// extension "PNG" gives "spritesheet.png". Install writes this name and load_pet demands it, so a
// change here makes pets already installed fail to load.
std::string sprite_file_name(const PetManifest& manifest) {
  return "spritesheet." + common::text::ascii_lowered(path_extension(manifest.spritesheet_path).value_or(""));
}

// `inner` lies inside `outer`, compared component by component.
bool lies_inside(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    // Comparing components and not characters keeps "/pets/cat2/a.png" out of "/pets/cat", since
    // "cat2" differs from "cat". An inner path that ends early is refused here; an equal one
    // leaves the loop with nothing left over and is refused below.
    if (i == inner.end() || *o != *i) return false;
  }
  return i != inner.end();
}

// The raw content both import routes hand to install_sources, which parses the manifest bytes
// itself.
struct PetSources {
  std::string manifest_bytes;
  std::string sprite_sheet;
};

PetResult<PetSources> read_folder_route(const fs::path& manifest_path) {
  auto kind = os::entry_kind(manifest_path);
  if (!kind) return pet_file_error(kind.error());
  if (*kind == os::EntryKind::Symlink || *kind == os::EntryKind::Directory) return pet_message(kPetFileLimitText);
  auto text = read_pet_file(manifest_path, kManifestFileLimit);
  if (!text) return std::unexpected(text.error());
  // Parsed here to learn where the sheet lies; the bytes are what goes on to the install.
  auto manifest = read_valid_pet_manifest(*text);
  if (!manifest) return std::unexpected(manifest.error());

  fs::path parent = manifest_path.parent_path();
  // A bare "pet.json" has an empty parent path, which canonical could not resolve.
  if (parent.empty()) parent = ".";
  std::error_code error;
  // Links above the pet are resolved once here. Without that, a linked ancestor would make the
  // canonical sheet path differ from the walked one and a good pet would be refused below.
  const fs::path folder = fs::canonical(parent, error);
  if (error) return pet_file_error(error);
  auto sheet = resolve_pet_file(folder, manifest->spritesheet_path);
  if (!sheet) return std::unexpected(sheet.error());
  const fs::path canonical_sheet = fs::canonical(*sheet, error);
  if (error) return pet_file_error(error);
  // The walk has already refused links, so a difference here means the path changed after it.
  if (!lies_inside(folder, canonical_sheet) || canonical_sheet != *sheet) return pet_message(kSheetOutsideFolderText);
  auto bytes = read_pet_file(*sheet, kSpriteSheetLimit);
  if (!bytes) return std::unexpected(bytes.error());
  return PetSources{std::move(*text), std::move(*bytes)};
}

// The archive is read whole and unpacked in memory; this route writes nothing to disk.
PetResult<PetSources> read_zip_route(const fs::path& zip_path) {
  auto bytes = read_pet_file(zip_path, kMaxZipBytes);
  if (!bytes) return std::unexpected(bytes.error());
  auto imported = import_pet_zip(*bytes);
  if (!imported) return std::unexpected(imported.error());
  return PetSources{std::move(imported->manifest_bytes), std::move(imported->sprite_sheet)};
}

// The files an install made in its new folder, so that a failure removes
// exactly them: each only while its name still holds the file made.
struct InstallUndo {
  // Both descriptors are borrowed from install_sources, so run() must be called while their owners
  // are still open.
  int library_fd = -1;
  std::string key;
  os::ObjectKey folder;
  int pet_fd = -1;
  std::vector<std::pair<std::string, os::ObjectKey>> files;

  // Errors are ignored, so the caller can still report the failure that led here. Files go first
  // because AT_REMOVEDIR removes an empty directory only; if something else was put in the folder,
  // the folder stays.
  void run() noexcept {
    for (const auto& [name, file] : files) os::remove_if_key(pet_fd, name, file);
    // The name is looked at again without following a link, so that a folder put there by someone
    // else is not removed.
    struct stat st {};
    if (::fstatat(library_fd, key.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        os::object_key_of(st) == folder) {
      ::unlinkat(library_fd, key.c_str(), AT_REMOVEDIR);
    }
  }
};

// Writes the sprite sheet, pet.json and index.json of a new pet; the
// library's entries change only once index.json holds the new one.
PetResult<void> write_installed_pet(PetLibrary& library, InstallUndo& undo, const std::string& sprite_name,
                                    std::string_view sprite_bytes, const PetManifest& manifest) {
  // index.json comes last: until it is replaced, no index entry points to the half-written folder,
  // and undoing the two files is enough.
  auto sprite = write_new_pet_file(undo.pet_fd, sprite_name, sprite_bytes);
  if (!sprite) return std::unexpected(sprite.error());
  // Recorded right after its write, so a failure in the next step finds it in the undo list. A
  // write that fails adds nothing.
  undo.files.emplace_back(sprite_name, *sprite);
  auto written = write_new_pet_file(undo.pet_fd, std::string(kManifestFileName), write_pet_manifest(manifest));
  if (!written) return std::unexpected(written.error());
  undo.files.emplace_back(std::string(kManifestFileName), *written);
  // Working on a copy leaves library.entries untouched if the index cannot be written.
  std::vector<PetEntry> entries = library.entries;
  entries.push_back({undo.key, manifest.id, manifest.display_name});
  auto index = replace_library_file(undo.library_fd, std::string(kIndexFileName), write_pet_index(entries));
  if (!index) return std::unexpected(index.error());
  library.entries = std::move(entries);
  return {};
}

PetResult<std::string> install_sources(PetLibrary& library, const PetSources& sources) {
  // Everything up to the new key runs before the disk is touched, so a refusal there needs no
  // undo.
  auto manifest = read_valid_pet_manifest(sources.manifest_bytes);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto size = check_sprite_dimensions(sources.sprite_sheet, manifest->sprite_version_number); !size) {
    return std::unexpected(size.error());
  }
  // The preview itself is thrown away. Making it proves that load_pet, which needs one, will not
  // fail on this sheet.
  if (auto preview = make_pet_preview(sources.sprite_sheet, manifest->sprite_version_number); !preview) {
    return std::unexpected(preview.error());
  }
  // Folder names are fresh UUIDs and cannot collide on a pet's id, so these two loops are what
  // keeps one pet from being installed twice.
  for (const auto& pet : library.builtin_pets) {
    if (same_pet_id(pet.id, manifest->id)) return pet_message(kAlreadyInstalledText);
  }
  for (const auto& entry : library.entries) {
    if (same_pet_id(entry.id, manifest->id)) return pet_message(kAlreadyInstalledText);
  }

  InstallUndo undo;
  undo.key = common::text::new_uuid_v4();
  auto library_dir = os::open_directory(library.library_folder);
  if (!library_dir) return pet_file_error(library_dir.error());
  undo.library_fd = library_dir->get();
  // mkdirat fails if the name exists, so from here on the folder is known to be this install's
  // own.
  if (::mkdirat(undo.library_fd, undo.key.c_str(), 0700) != 0) return pet_file_error(os::last_error());
  os::UniqueFd pet_dir(::openat(undo.library_fd, undo.key.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!pet_dir || ::fstat(pet_dir.get(), &st) != 0) {
    // The error is taken before unlinkat, which may overwrite errno.
    const auto error = os::last_error();
    ::unlinkat(undo.library_fd, undo.key.c_str(), AT_REMOVEDIR);
    return pet_file_error(error);
  }
  undo.pet_fd = pet_dir.get();
  undo.folder = os::object_key_of(st);

  const std::string sprite_name = sprite_file_name(*manifest);
  // The stored manifest names the sheet by its new file name: a source path "art/Cat.PNG" becomes
  // "spritesheet.png". Keeping the old path would make load_pet refuse the pet as not normalized.
  PetManifest installed = *manifest;
  installed.spritesheet_path = sprite_name;
  if (auto written = write_installed_pet(library, undo, sprite_name, sources.sprite_sheet, installed); !written) {
    undo.run();
    return std::unexpected(written.error());
  }
  // InstallUndo has no destructor that acts, so returning without run() keeps the files.
  return undo.key;
}

}  // namespace

PetResult<void> load_pet_library(PetLibrary& library) {
  const fs::path parent = library.library_folder.parent_path();
  // A bare relative folder name has no parent to make.
  if (!parent.empty()) {
    if (auto made = make_library_folder(parent, kLibraryParentText); !made) return made;
  }
  if (auto made = make_library_folder(library.library_folder, kLibraryFolderText); !made) return made;

  std::vector<PetEntry> entries;
  // A missing index.json gives an empty list, as on first use. An unreadable or invalid one stops
  // the load, because going on with an empty list would let the next install overwrite it.
  auto text = read_pet_file(library.library_folder / kIndexFileName, kIndexFileLimit);
  if (text) {
    auto read = read_pet_index(*text);
    if (!read) return std::unexpected(read.error());
    entries = std::move(*read);
  } else if (!is_missing(text.error())) {
    return std::unexpected(text.error());
  }
  // The entries are stored before the built-in pets are read, so they stay set even if a built-in
  // pet then fails; `loaded` is not set in that case.
  library.entries = std::move(entries);

  if (library.builtin_folder) {
    const fs::path& root = *library.builtin_folder;
    if (auto regular = require_regular_directory(root, kBundledLibraryText); !regular) return regular;
    // Collected apart and stored after the loop: one bad built-in pet fails the whole load and
    // leaves the previous list in place.
    std::vector<LibraryPet> builtins;
    for (const auto& row : kBuiltinPets) {
      const fs::path folder = root / row.folder;
      if (auto regular = require_regular_directory(folder, kBundledFolderText); !regular) return regular;
      auto manifest = read_manifest_file(folder / kManifestFileName);
      if (!manifest) return std::unexpected(manifest.error());
      // For built-in pets the folder name in the table doubles as the expected id.
      if (manifest->id != row.folder) return pet_message(kBundledIdentityText);
      auto sheet = resolve_pet_file(folder, manifest->spritesheet_path);
      if (!sheet) return std::unexpected(sheet.error());
      auto bytes = read_pet_file(*sheet, kSpriteSheetLimit);
      if (!bytes) return std::unexpected(bytes.error());
      if (auto size = check_sprite_dimensions(*bytes, manifest->sprite_version_number); !size) {
        return std::unexpected(size.error());
      }
      builtins.push_back({std::string(row.key), manifest->id, manifest->display_name, folder, true});
    }
    library.builtin_pets = std::move(builtins);
  }
  library.loaded = true;
  return {};
}

// Looks the key up among the built-in pets first, then among the entries, and reads all files from
// disk again. In a library that was not loaded both lists are empty, so the key is simply not
// found.
PetResult<LoadedPet> load_pet(const PetLibrary& library, std::string_view key) {
  std::optional<fs::path> folder;
  std::string id;
  bool builtin = false;
  for (const auto& pet : library.builtin_pets) {
    if (pet.key == key) {
      if (!pet.folder) return pet_message(kPetFolderMissingText);
      folder = *pet.folder;
      id = pet.id;
      builtin = true;
      break;
    }
  }
  if (!folder) {
    for (const auto& entry : library.entries) {
      if (entry.key == key) {
        folder = library.library_folder / entry.key;
        id = entry.id;
        break;
      }
    }
  }
  if (!folder) return pet_message(kChooseInstalledPetText);

  if (auto regular = require_regular_directory(*folder, kInstalledFolderText); !regular) {
    return std::unexpected(regular.error());
  }
  auto manifest = read_manifest_file(*folder / kManifestFileName);
  if (!manifest) return std::unexpected(manifest.error());
  // The manifest on disk must still carry the id the library recorded, so a folder whose content
  // was exchanged is not shown under the old entry.
  if (manifest->id != id) return pet_message(kInstalledIdentityText);
  if (!builtin && manifest->spritesheet_path != sprite_file_name(*manifest)) return pet_message(kNotNormalizedText);
  // Checked a second time because the manifest read took time, and read_pet_file guards just the
  // last component of its path against links, not the folder above it.
  if (auto regular = require_regular_directory(*folder, kInstalledFolderText); !regular) {
    return std::unexpected(regular.error());
  }
  if (!path_extension(manifest->spritesheet_path)) return pet_message(kInvalidSpritePathText);
  fs::path sheet = *folder / sprite_file_name(*manifest);
  // A built-in sheet keeps the path its manifest gives, possibly in a subfolder, so it is walked.
  // An installed one lies directly in the folder under the derived name.
  if (builtin) {
    auto resolved = resolve_pet_file(*folder, manifest->spritesheet_path);
    if (!resolved) return std::unexpected(resolved.error());
    sheet = *resolved;
  }
  auto bytes = read_pet_file(sheet, kSpriteSheetLimit);
  if (!bytes) return std::unexpected(bytes.error());
  auto preview = make_pet_preview(*bytes, manifest->sprite_version_number);
  if (!preview) return std::unexpected(preview.error());
  return LoadedPet{std::move(*manifest), std::move(*bytes), std::move(*preview)};
}

// A pet that fails to load becomes a row built from the recorded id and name, so one damaged
// folder does not spoil the list. The reason for the failure is not passed on.
ListedPet listed_pet(const PetLibrary& library, const LibraryPet& pet) {
  ListedPet listed;
  listed.key = pet.key;
  listed.builtin = pet.builtin;
  auto loaded = load_pet(library, pet.key);
  if (!loaded) {
    listed.id = pet.id;
    listed.display_name = pet.display_name.empty() ? std::string(kUnavailablePetName) : pet.display_name;
    listed.unavailable = true;
    return listed;
  }
  listed.id = loaded->manifest.id;
  listed.display_name = loaded->manifest.display_name;
  listed.description = loaded->manifest.description;
  listed.sprite_version_number = loaded->manifest.sprite_version_number;
  listed.spritesheet_path = loaded->manifest.spritesheet_path;
  listed.preview = std::move(loaded->preview);
  return listed;
}

// Each call reads and decodes the sheets again, so its cost grows with the number of pets.
std::vector<ListedPet> list_pets(const PetLibrary& library) {
  std::vector<ListedPet> pets;
  for (const auto& pet : library.builtin_pets) pets.push_back(listed_pet(library, pet));
  for (const auto& entry : library.entries) {
    pets.push_back(listed_pet(library, LibraryPet{entry.key, entry.id, entry.display_name, std::nullopt, false}));
  }
  return pets;
}

PetResult<void> remove_pet(PetLibrary& library, std::string_view key) {
  for (const auto& pet : library.builtin_pets) {
    if (pet.key == key) return pet_message(kBundledStaysText);
  }
  // The table is asked as well, because builtin_pets is empty before a load or when there is no
  // built-in folder.
  for (const auto& row : kBuiltinPets) {
    if (row.key == key) return pet_message(kBundledStaysText);
  }
  if (!library.loaded) {
    if (auto loaded = load_pet_library(library); !loaded) return loaded;
  }
  const auto found = std::find_if(library.entries.begin(), library.entries.end(),
                                  [&](const PetEntry& entry) { return entry.key == key; });
  if (found == library.entries.end()) return pet_message(kPetNotFoundText);

  // Built now because `key` may be a view into an entry that is replaced further down; after that
  // point `folder` is used and `key` is not.
  const fs::path folder = library.library_folder / std::string(key);
  // Checked before index.json changes, so a link or file in the folder's place refuses the removal
  // with nothing altered. A missing folder passes, which lets an entry whose folder is gone be
  // removed.
  auto kind = os::entry_kind(folder);
  if (!kind) return pet_file_error(kind.error());
  if (*kind != os::EntryKind::Missing && *kind != os::EntryKind::Directory) return pet_message(kInstalledFolderText);

  std::vector<PetEntry> entries;
  for (const auto& entry : library.entries) {
    if (entry.key != key) entries.push_back(entry);
  }
  auto library_dir = os::open_directory(library.library_folder);
  if (!library_dir) return pet_file_error(library_dir.error());
  // The index goes first: if deleting then fails, a folder without an entry is left over, not an
  // entry that points to a half-deleted pet.
  auto written = replace_library_file(library_dir->get(), std::string(kIndexFileName), write_pet_index(entries));
  if (!written) return std::unexpected(written.error());
  library.entries = std::move(entries);

  // Looked at again, as the entry may have changed while the index was written.
  kind = os::entry_kind(folder);
  if (!kind) return pet_file_error(kind.error());
  if (*kind == os::EntryKind::Missing) return {};
  if (*kind != os::EntryKind::Directory) return pet_message(kInstalledFolderText);
  std::error_code error;
  // remove_all deletes links inside the folder without following them. An error is reported, but
  // the pet has already left the index.
  fs::remove_all(folder, error);
  if (error) return pet_file_error(error);
  return {};
}

PetResult<std::string> install_pet(PetLibrary& library, const fs::path& chosen) {
  // An install into a library never read would write index.json from an
  // empty list.
  if (!library.loaded) {
    if (auto loaded = load_pet_library(library); !loaded) return std::unexpected(loaded.error());
  }
  // Built-in pets do not count towards this limit.
  if (library.entries.size() >= kMaxInstalledPets) return pet_message(kLibraryFullText);
  auto kind = os::entry_kind(chosen);
  if (!kind) return pet_file_error(kind.error());
  if (*kind == os::EntryKind::Missing) return pet_file_error(os::error_of(ENOENT));
  if (*kind == os::EntryKind::Symlink) return pet_message(kChosenLinkText);

  // Starts out as the refusal, which stands if no branch below matches, as for "notes.txt".
  PetResult<PetSources> sources = pet_message(kChooseSourceText);
  const std::string file_name = chosen.filename().string();
  // Directories are tested first, so a folder named "cat.zip" is read as a folder. The ZIP
  // extension matches in either case, "Cat.ZIP" too, while the manifest's name must match exactly.
  if (*kind == os::EntryKind::Directory) {
    sources = read_folder_route(chosen / kManifestFileName);
  } else if (common::text::ascii_lowered(path_extension(file_name).value_or("")) == "zip") {
    sources = read_zip_route(chosen);
  } else if (file_name == kManifestFileName) {
    sources = read_folder_route(chosen);
  }
  if (!sources) return std::unexpected(sources.error());
  return install_sources(library, *sources);
}

}  // namespace brackmoor::pets
