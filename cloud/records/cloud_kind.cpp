/*
 * Answers a kind's name, default root and default port from one constant table and finds a kind by
 * its name in the same table.
 */
#include "cloud/records/cloud_kind.h"

#include <array>

namespace brackmoor::cloud {

namespace {

struct KindRow {
  std::string_view name;
  std::string_view root;
  std::uint16_t port;
};

// One row per kind, in the kinds' order: parsing tries the names in it.
constexpr std::array<KindRow, kCloudKinds> kKindRows{{
    {"dropbox", "", 0},
    {"gdrive", "root", 0},
    {"box", "0", 0},
    {"onedrive", "root", 0},
    {"ftp", "/", 21},
    {"sftp", "/", 22},
}};

// The enum's number is the row index, unchecked, so the rows must follow the enum: Ftp is 4 and
// gets port 21.
const KindRow& kind_row(CloudKind kind) noexcept { return kKindRows[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view cloud_kind_name(CloudKind kind) noexcept { return kind_row(kind).name; }

std::optional<CloudKind> parse_cloud_kind(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kKindRows.size(); ++i) {
    // Relies on the same order backwards: "box" matches row 2, which is Box.
    if (kKindRows[i].name == name) return static_cast<CloudKind>(i);
  }
  return std::nullopt;
}

std::string_view default_cloud_root(CloudKind kind) noexcept { return kind_row(kind).root; }

std::uint16_t default_cloud_port(CloudKind kind) noexcept { return kind_row(kind).port; }

}  // namespace brackmoor::cloud
