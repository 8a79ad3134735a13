/*
 * Checks relative paths, walks them below a folder without following links, reads files under a
 * byte limit and writes files under a temporary name before they get their final one. Resolving
 * comes before reading: resolve_pet_file answers a path, and read_pet_file looks at its path again
 * because the entry can change in between. Both write functions go through publish_pet_file and
 * differ in whether a taken name may be replaced. Failures travel as PetResult errors, while a
 * plain "no" is a false value.
 */
#include "pets/library/pet_files.h"

#include "common/os/files.h"
#include "common/text/ids.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brackmoor::pets {

namespace os = common::os;

namespace {

#ifdef BRACKMOOR_FAULT_INJECTION
thread_local PetWriteFault current_write_fault;
#endif

// An empty fault function means no fault, as does a build without BRACKMOOR_FAULT_INJECTION; a
// default error_code lets the publishing go on.
std::error_code injected_write_fault([[maybe_unused]] std::string_view name) {
#ifdef BRACKMOOR_FAULT_INJECTION
  if (current_write_fault) return current_write_fault(name);
#endif
  return {};
}

// lstat: the entry's status, not following a final link.
std::expected<struct stat, std::error_code> look_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os::last_error());
  return st;
}

os::OwnedFileOptions pet_file_options() {
  os::OwnedFileOptions options;
  options.mode = 0600;
  // A fresh UUID for each file keeps two writers in one folder from meeting on the same temporary
  // name.
  options.temp_name = [] { return common::text::new_uuid_v4() + ".tmp"; };
  options.before_publish = [](int, const std::string& name) { return injected_write_fault(name); };
  return options;
}

// Writes a new file and publishes it as `name`; a failure after the
// rename (the folder's flush) removes a new file it placed.
PetResult<os::ObjectKey> publish_pet_file(int dir_fd, const std::string& name, std::string_view bytes,
                                          os::PublishMode mode) {
  auto file = os::OwnedFile::create(dir_fd, pet_file_options());
  if (!file) return pet_file_error(file.error());
  if (auto written = file->write(bytes); !written) return pet_file_error(written.error());
  auto published = file->publish(name, mode);
  if (!published) {
    // An error here would make callers undo a change the folder already shows: an install would
    // delete the new pet's folder while index.json names it.
    if (published.error().step == os::WriteAtStep::FlushFolder && mode == os::PublishMode::Replace) {
      // The whole new content already holds the name and the old is gone:
      // the replacement happened, only its durability is unproven.
      return file->key();
    }
    // Removal by key spares a different file that has taken the name since.
    if (file->published()) os::remove_if_key(dir_fd, name, file->key());
    return pet_file_error(published.error().error);
  }
  return file->key();
}

}  // namespace

bool is_safe_pet_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPetPathBytes) return false;
  // The explicit length 3 keeps the NUL in the set; without it the literal would end after two
  // characters.
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  if (path.front() == '/') return false;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    // The empty test comes first because back() needs a character. "art/cat.png" passes as "art"
    // (start 0, slash 3) and "cat.png" (start 4), while "art//cat.png" and "art/" fail on an empty
    // part.
    if (part.empty() || part == "." || part == ".." || part.back() == ' ' || part.back() == '.') return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

PetResult<fs::path> resolve_pet_file(const fs::path& folder, std::string_view relative) {
  if (!is_safe_pet_path(relative)) return pet_message(kUnsafeSpritePathText);
  // The folder needs its own look, since the loop below begins with its first child.
  auto top = look_at(folder);
  if (!top) return pet_file_error(top.error());
  if (!S_ISDIR(top->st_mode)) return pet_message(kPetFolderLinkText);
  fs::path current = folder;
  std::size_t start = 0;
  while (true) {
    const auto slash = relative.find('/', start);
    const bool last = slash == std::string_view::npos;
    current /= std::string(relative.substr(start, last ? relative.npos : slash - start));
    auto st = look_at(current);
    if (!st) return pet_file_error(st.error());
    if (S_ISLNK(st->st_mode)) return pet_message(kPetFileLinkText);
    if (last) {
      if (!S_ISREG(st->st_mode)) return pet_message(kPetRegularFileText);
      return current;
    }
    if (!S_ISDIR(st->st_mode)) return pet_message(kPetComponentText);
    start = slash + 1;
  }
}

PetResult<bool> is_regular_directory(const fs::path& path) {
  auto st = look_at(path);
  if (!st) return pet_file_error(st.error());
  return S_ISDIR(st->st_mode);
}

PetResult<bool> is_same_file(const fs::path& path, int fd) {
  auto named = look_at(path);
  if (!named) return pet_file_error(named.error());
  if (S_ISLNK(named->st_mode) || S_ISDIR(named->st_mode)) return false;
  struct stat open {};
  if (::fstat(fd, &open) != 0) return pet_file_error(os::last_error());
  // Both numbers must agree because inode numbers repeat across devices. The open descriptor keeps
  // its inode in use, so a new file cannot be given the same number meanwhile.
  return named->st_dev == open.st_dev && named->st_ino == open.st_ino;
}

PetResult<std::string> read_pet_file(const fs::path& path, std::uint64_t limit) {
  auto st = look_at(path);
  if (!st) return pet_file_error(st.error());
  if (!S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) > limit) return pet_message(kPetFileLimitText);
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since the lstat;
  // O_NOFOLLOW refuses a link in the last component.
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return pet_file_error(os::last_error());
  struct stat open {};
  if (::fstat(fd.get(), &open) != 0) return pet_file_error(os::last_error());
  // Type and size are tested again on the descriptor, which stays with one file whatever happens
  // to the name.
  if (!S_ISREG(open.st_mode) || static_cast<std::uint64_t>(open.st_size) > limit) {
    return pet_message(kPetFileLimitText);
  }
  auto same = is_same_file(path, fd.get());
  if (!same) return std::unexpected(same.error());
  if (!*same) return pet_message(kPetFileLimitText);
  // The limit is passed on because the file can still grow after the fstat.
  auto bytes = os::read_bounded_fd(fd.get(), limit);
  if (!bytes) {
    if (bytes.error().kind == os::BoundedReadFailure::Io) return pet_file_error(bytes.error().io);
    return pet_message(kPetFileLimitText);
  }
  return std::move(*bytes);
}

PetResult<os::ObjectKey> write_new_pet_file(int dir_fd, const std::string& name, std::string_view bytes) {
  return publish_pet_file(dir_fd, name, bytes, os::PublishMode::NoReplace);
}

PetResult<os::ObjectKey> replace_library_file(int dir_fd, const std::string& name, std::string_view bytes) {
  return publish_pet_file(dir_fd, name, bytes, os::PublishMode::Replace);
}

#ifdef BRACKMOOR_FAULT_INJECTION
// The initializer saves the old fault before the body overwrites it, so nested scopes restore in
// reverse order. The object must end on the thread that made it, because current_write_fault is
// per thread.
ScopedPetWriteFault::ScopedPetWriteFault(PetWriteFault fault) : previous_(std::move(current_write_fault)) {
  current_write_fault = std::move(fault);
}

ScopedPetWriteFault::~ScopedPetWriteFault() { current_write_fault = std::move(previous_); }
#endif

}  // namespace brackmoor::pets
