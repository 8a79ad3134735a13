// Files dropped on the main window from another program, read by the shell
// and handed to the page, which attaches them to the composer.
#pragma once

#include <boost/json/object.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::shell {

/// The page's channel for a drop the shell took.
inline constexpr std::string_view kDroppedFilesChannel = "brackmoor-drop";
/// Most bytes of one dropped picture and of one dropped text, the engine's
/// own limits for pictures and texts read from disk.
inline constexpr std::size_t kDroppedPictureLimit = 15'000'000;
inline constexpr std::size_t kDroppedTextLimit = 2'000'000;
/// Most pictures and texts taken from one drop, as many as a picker takes.
inline constexpr std::size_t kDroppedPicturesPerDrop = 4;
inline constexpr std::size_t kDroppedTextsPerDrop = 8;

/// One address of a drop: its local path when it is a file: address, else
/// the address itself as given.
struct DroppedAddress {
  std::string address;
  std::optional<std::string> path;
};

/// The MIME type of a picture the engine takes, by the name's extension
/// (png, jpg, jpeg, webp in any ASCII case); nothing for any other name.
std::optional<std::string_view> dropped_picture_type(std::string_view name);

/// The page's event for a drop at (x, y), the page's own coordinates:
///   {"x", "y", "files": [{"name", "type", "dataUrl"} | {"name", "type", "text"}],
///    "skipped": [{"name", "reason"}]}
/// in the drop's order. Only regular files are read, each at most its
/// limit; a reason is "not-a-file", "too-large", "not-text", "too-many" or
/// "unreadable".
boost::json::object dropped_files_event(const std::vector<DroppedAddress>& addresses, double x, double y);

}  // namespace brackmoor::shell
