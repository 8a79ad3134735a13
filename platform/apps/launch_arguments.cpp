/*
 * Builds the argument list an application is started with, and checks the paths of files and
 * applications. The two public expanders describe their target in one Placement and hand it to a
 * shared loop, which treats an argument that is exactly one field code itself and passes the
 * others on for character-by-character expansion. The Placement also carries the placed flag
 * between arguments, so the loop knows at its end whether the target still has to be appended. The
 * checks stand apart from expansion: they judge the path's text first, and those that need the
 * file system ask it through stat, which follows links.
 */
#include "platform/apps/launch_arguments.h"

#include "common/text/control_characters.h"
#include "common/text/text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

namespace brackmoor::platform {

namespace {

namespace fs = std::filesystem;

// Codes dropped when they are a whole argument. The same six letters have cases in expand_inside,
// where they vanish from a longer argument ("a%db" becomes "ab"); without those cases they would
// be refused as malformed.
constexpr std::array<std::string_view, 6> kRemovedExpansionCodes{"%d", "%D", "%n", "%N", "%v", "%m"};

bool is_removed_code(std::string_view argument) {
  for (const auto code : kRemovedExpansionCodes) {
    if (code == argument) return true;
  }
  return false;
}

/// Bytes a file URL's path keeps as they are: the path encode set of the
/// URL standard, with "%" encoded too so the path reads back unchanged.
bool keeps_in_file_url(unsigned char byte) {
  // Bytes from 0x7F up are escaped one by one, so a two-byte UTF-8 letter such as C3 A9 turns into
  // "%C3%A9".
  if (byte <= 0x20 || byte >= 0x7F) return false;
  switch (byte) {
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
    case '%':
      return false;
    default:
      return true;
  }
}

bool has_control(const fs::path& path) {
  const std::string& text = path.native();
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  // A POSIX path need not be valid UTF-8, so the shared check gets a converted copy; the loop has
  // already judged the raw bytes.
  return common::text::has_control_character(common::text::to_valid_utf8_lossy(text));
}

/// What one expansion places: the file (path and URL) or the link.
struct Placement {
  // Only a view: the caller's name must stay alive until the expansion returns.
  std::string_view name;
  std::string desktop_file;
  std::string path;  ///< the file's path, empty for a link
  std::string url;   ///< the file's URL, or the link
  bool for_file = true;
  // Covers the whole argument list, not one argument; once true it stays true.
  bool placed = false;
};

/// One argument's codes, copied character by character.
OperationResult<std::string> expand_inside(std::string_view argument, Placement& place) {
  std::string out;
  for (std::size_t i = 0; i < argument.size(); ++i) {
    if (argument[i] != '%') {
      out.push_back(argument[i]);
      continue;
    }
    // Steps from the "%" onto its letter. An argument ending in a single "%" has none, so "100%"
    // is refused while "100%%" gives "100%".
    if (++i == argument.size()) return std::unexpected(OperationError::invalid(kMalformedFieldCodeText));
    switch (argument[i]) {
      case '%':
        out.push_back('%');
        break;
      case 'f':
      case 'F':
        // For a link the code disappears without setting placed, so the link is still appended
        // later if no URL code takes it.
        if (place.for_file) {
          out += place.path;
          place.placed = true;
        }
        break;
      case 'u':
      case 'U':
        out += place.url;
        place.placed = true;
        break;
      // The name and the desktop file are not the target, so these codes leave placed alone.
      case 'c':
        out += place.name;
        break;
      case 'k':
        out += place.desktop_file;
        break;
      case 'd':
      case 'D':
      case 'n':
      case 'N':
      case 'v':
      case 'm':
        break;
      case 'i':
        // Inside a longer argument this code fails for a file and for a link; only the message
        // differs.
        if (place.for_file) return std::unexpected(OperationError::invalid(kIconFieldCodeText));
        return std::unexpected(OperationError::invalid(kMalformedFieldCodeText));
      default:
        return std::unexpected(OperationError::invalid(kMalformedFieldCodeText));
    }
  }
  return out;
}

// Takes the Placement by value, so the placed flag starts afresh with each call.
OperationResult<std::vector<std::string>> expand(const std::vector<std::string>& arguments, Placement place) {
  std::vector<std::string> out;
  for (const auto& argument : arguments) {
    if (argument == "%f" || argument == "%F") {
      if (place.for_file) {
        out.push_back(place.path);
        place.placed = true;
      }
      // Outside the condition on purpose: for a link the whole argument is dropped, not kept as an
      // empty one.
      continue;
    }
    if (argument == "%u" || argument == "%U") {
      out.push_back(place.url);
      place.placed = true;
      continue;
    }
    // Must come before expand_inside, which answers "%i" with an error.
    if (argument == "%i" || is_removed_code(argument)) continue;
    auto expanded = expand_inside(argument, place);
    if (!expanded) return std::unexpected(expanded.error());
    // Codes that expand to nothing leave no empty argument behind: "%d%n" adds nothing to the
    // list.
    if (!expanded->empty()) out.push_back(std::move(*expanded));
  }
  // With {"--new-window"} and the file /a.txt the result is {"--new-window", "/a.txt"}.
  if (!place.placed) out.push_back(place.for_file ? place.path : place.url);
  return out;
}

std::string desktop_file_text(const std::optional<fs::path>& desktop_file) {
  return desktop_file ? desktop_file->string() : std::string();
}

}  // namespace

std::optional<std::string> file_url_from_path(const fs::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  std::string url = "file://";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : path.native()) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '/' || keeps_in_file_url(byte)) {
      url.push_back(c);
    } else {
      url.push_back('%');
      // High four bits first: a space, 0x20, gives "%20". The byte is unsigned, so both indexes
      // stay within 0 to 15.
      url.push_back(kHex[byte >> 4]);
      url.push_back(kHex[byte & 0xF]);
    }
  }
  return url;
}

OperationResult<std::vector<std::string>> expand_desktop_exec_for_file(std::string_view name,
                                                                       const std::optional<fs::path>& desktop_file,
                                                                       const std::vector<std::string>& arguments,
                                                                       const fs::path& file) {
  // Built even when no argument asks for a URL, so a relative file path is refused whatever the
  // codes are.
  auto url = file_url_from_path(file);
  if (!url) return std::unexpected(OperationError::invalid(kCouldNotEncodeFilePathText));
  return expand(arguments, Placement{name, desktop_file_text(desktop_file), file.string(), std::move(*url), true});
}

OperationResult<std::vector<std::string>> expand_desktop_exec(std::string_view name,
                                                              const std::optional<fs::path>& desktop_file,
                                                              const std::vector<std::string>& arguments,
                                                              std::string_view link) {
  return expand(arguments, Placement{name, desktop_file_text(desktop_file), {}, std::string(link), false});
}

// Looks at the text of the path only; whether the file exists is not asked here.
OperationResult<void> check_file_to_open(const fs::path& path) {
  if (!path.is_absolute() || has_control(path)) return std::unexpected(OperationError::invalid(kChooseValidFileText));
  return {};
}

OperationResult<void> check_chosen_application(const fs::path& path, DiscoveryPlatform platform) {
  if (!path.is_absolute() || has_control(path)) {
    return std::unexpected(OperationError::invalid(kChooseValidApplicationText));
  }
  struct stat info {};
  if (platform == DiscoveryPlatform::MacOs) {
    // Lower-cased, so "Zed.APP" passes as well.
    const auto extension = common::text::ascii_lowered(path.extension().string());
    const fs::path plist = path / "Contents/Info.plist";
    if (extension != ".app" || ::stat(plist.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return std::unexpected(OperationError::invalid(kChooseMacApplicationText));
    }
    return {};
  }
  // Repeats the text checks made above, which run first here because they have a message of their
  // own.
  if (!is_launchable_executable(path))
    return std::unexpected(OperationError::invalid(kChooseExecutableApplicationText));
  return {};
}

bool is_launchable_executable(const fs::path& path) {
  if (!path.is_absolute() || has_control(path)) return false;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // Both tests must pass: a file of mode 0655 lacks the owner's execute bit and is refused, even
  // for a user whom access would let run it through the group.
  return (info.st_mode & S_IXUSR) != 0 && ::access(path.c_str(), X_OK) == 0;
}

// Asks only for presence and type, so a program that has lost its execute bit still counts as
// there.
bool listed_application_exists(const fs::path& path, bool bundle) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return bundle ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
}

}  // namespace brackmoor::platform
