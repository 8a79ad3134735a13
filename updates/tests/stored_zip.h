// A small writer of update archives for the tests: stored entries only, in
// the one canonical layout the engine reads (local entries from offset 0,
// then the central directory, then the end record), marked as regular
// files made on Unix. Written from the ZIP format itself, sharing nothing
// with the engine's reader.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace brackmoor::updates::testing {

/// One entry: its name and its bytes.
struct StoredEntry {
  std::string name;
  std::string data;
};

/// The ZIP CRC-32 (reflected IEEE polynomial 0xEDB88320) of `bytes`.
inline std::uint32_t zip_crc(const std::string& bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFU;
  for (const char ch : bytes) crc = table[(crc ^ static_cast<std::uint8_t>(ch)) & 0xFFU] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFU;
}

/// The archive holding `entries` in their order, each stored.
inline std::string stored_zip(const std::vector<StoredEntry>& entries) {
  auto put16 = [](std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  auto put32 = [&](std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
  };
  std::string archive;
  std::string central;
  for (const StoredEntry& entry : entries) {
    const auto offset = static_cast<std::uint32_t>(archive.size());
    const std::uint32_t crc = zip_crc(entry.data);
    const auto size = static_cast<std::uint32_t>(entry.data.size());
    const auto name_length = static_cast<std::uint32_t>(entry.name.size());
    put32(archive, 0x04034B50);  // local header
    put16(archive, 20);          // version needed
    put16(archive, 0);           // flags
    put16(archive, 0);           // stored
    put16(archive, 0);           // time
    put16(archive, 0x21);        // date: 1980-01-01
    put32(archive, crc);
    put32(archive, size);
    put32(archive, size);
    put16(archive, name_length);
    put16(archive, 0);  // extra
    archive += entry.name;
    archive += entry.data;

    put32(central, 0x02014B50);  // central record
    put16(central, 0x031E);      // made by Unix, 3.0
    put16(central, 20);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, name_length);
    put16(central, 0);               // extra
    put16(central, 0);               // comment
    put16(central, 0);               // disk
    put16(central, 0);               // internal attributes
    put32(central, 0100644U << 16);  // a regular file, rw-r--r--
    put32(central, offset);
    central += entry.name;
  }
  const auto central_offset = static_cast<std::uint32_t>(archive.size());
  archive += central;
  put32(archive, 0x06054B50);  // end record
  put16(archive, 0);
  put16(archive, 0);
  put16(archive, static_cast<std::uint32_t>(entries.size()));
  put16(archive, static_cast<std::uint32_t>(entries.size()));
  put32(archive, static_cast<std::uint32_t>(central.size()));
  put32(archive, central_offset);
  put16(archive, 0);
  return archive;
}

}  // namespace brackmoor::updates::testing
