// A ZIP writer for the archive reader tests: it lays archives out byte by
// byte, with a knob for each field the reader checks, so that one rule can
// be broken at a time, and the offsets of every header for patching. Python's
// zipfile (zip_peer.py) reads what it writes as an independent judge.
#pragma once

#include "release_tool.h"
#include "test_support.h"

#include <zlib.h>

#include <cstdint>
#include <numeric>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::updates::testing {

/// One entry as the builder writes it.
struct ZipItem {
  std::string name;
  std::string content;       ///< the uncompressed bytes
  std::uint16_t method = 0;  ///< 0 stores `content`, 8 deflates it
  /// The bytes written as the entry's data instead of stored or deflated `content`.
  std::optional<std::string> data;
  std::uint16_t flags = 0;                  ///< both headers
  std::uint16_t made_by = 0x031E;           ///< Unix, version 3.0
  std::uint32_t external = 0100644u << 16;  ///< a regular file, rw-r--r--
  std::string central_extra;
  std::string local_extra;
  std::string comment;  ///< the entry comment (central only)
  /// The local header's name instead of `name`.
  std::optional<std::string> local_name;
  /// Header values instead of those of `content`, in both headers.
  std::optional<std::uint32_t> crc;
  std::optional<std::uint32_t> uncompressed_size;
  std::optional<std::uint32_t> compressed_size;
  std::string gap_after;  ///< bytes written between this entry's data and what follows
};

/// A regular-file entry holding `content`, stored (0) or deflated (8).
inline ZipItem zip_item(std::string name, std::string content, std::uint16_t method = 0) {
  ZipItem item;
  item.name = std::move(name);
  item.content = std::move(content);
  item.method = method;
  return item;
}

/// A whole archive as the builder writes it.
struct ZipLayout {
  std::vector<ZipItem> items;
  /// The order of the central records, by item index (default: item order).
  std::vector<std::size_t> central_order;
  std::string leading;          ///< bytes before the first entry
  std::string before_end;       ///< bytes between the central directory and the end record
  std::string archive_comment;  ///< written after the end record, its length recorded
  std::optional<std::uint16_t> disk_records;
  std::optional<std::uint16_t> total_records;
  std::optional<std::uint32_t> directory_size;
  std::optional<std::uint32_t> directory_offset;
  std::uint16_t this_disk = 0;
  std::uint16_t directory_disk = 0;
};

/// The bytes and where each header went.
struct BuiltZip {
  std::string bytes;
  std::vector<std::size_t> local;    ///< local header offset, by item
  std::vector<std::size_t> central;  ///< central record offset, by item
  std::size_t end = 0;               ///< end record offset
};

inline void put16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}
inline void put32(std::string& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(value >> 16));
}
/// Overwrites the little-endian field at `at`.
inline void patch16(std::string& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>(value >> 8);
}
inline void patch32(std::string& bytes, std::size_t at, std::uint32_t value) {
  patch16(bytes, at, static_cast<std::uint16_t>(value & 0xFFFF));
  patch16(bytes, at + 2, static_cast<std::uint16_t>(value >> 16));
}

/// `bytes` as a raw deflate stream (no zlib or gzip wrapper).
inline std::string raw_deflate(std::string_view bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

/// The ZIP CRC-32 of `bytes`, by zlib.
inline std::uint32_t crc_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

/// Bytes that differ across every 32 KiB piece, so a lost or repeated piece shows.
inline std::string varied_bytes(std::size_t size, unsigned seed = 7) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * seed + i / 251 + seed) & 0xFF);
  }
  return bytes;
}

inline BuiltZip build_zip(const ZipLayout& layout) {
  BuiltZip built;
  std::string& out = built.bytes;
  out = layout.leading;
  struct Written {
    std::uint32_t crc, compressed, uncompressed;
  };
  std::vector<Written> written;
  for (const ZipItem& item : layout.items) {
    const std::string data = item.data ? *item.data : (item.method == 8 ? raw_deflate(item.content) : item.content);
    const Written w{item.crc.value_or(crc_of(item.content)),
                    item.compressed_size.value_or(static_cast<std::uint32_t>(data.size())),
                    item.uncompressed_size.value_or(static_cast<std::uint32_t>(item.content.size()))};
    written.push_back(w);
    const std::string& local_name = item.local_name.value_or(item.name);
    built.local.push_back(out.size());
    put32(out, 0x04034B50);
    put16(out, 20);
    put16(out, item.flags);
    put16(out, item.method);
    put16(out, 0);       // time
    put16(out, 0x5821);  // date
    put32(out, w.crc);
    put32(out, w.compressed);
    put32(out, w.uncompressed);
    put16(out, static_cast<std::uint16_t>(local_name.size()));
    put16(out, static_cast<std::uint16_t>(item.local_extra.size()));
    out += local_name;
    out += item.local_extra;
    out += data;
    out += item.gap_after;
  }
  std::vector<std::size_t> order = layout.central_order;
  if (order.empty()) {
    order.resize(layout.items.size());
    std::iota(order.begin(), order.end(), 0);
  }
  built.central.assign(layout.items.size(), 0);
  const std::size_t directory_start = out.size();
  for (const std::size_t index : order) {
    const ZipItem& item = layout.items[index];
    const Written& w = written[index];
    built.central[index] = out.size();
    put32(out, 0x02014B50);
    put16(out, item.made_by);
    put16(out, 20);
    put16(out, item.flags);
    put16(out, item.method);
    put16(out, 0);
    put16(out, 0x5821);
    put32(out, w.crc);
    put32(out, w.compressed);
    put32(out, w.uncompressed);
    put16(out, static_cast<std::uint16_t>(item.name.size()));
    put16(out, static_cast<std::uint16_t>(item.central_extra.size()));
    put16(out, static_cast<std::uint16_t>(item.comment.size()));
    put16(out, 0);  // disk number start
    put16(out, 0);  // internal attributes
    put32(out, item.external);
    put32(out, static_cast<std::uint32_t>(built.local[index]));
    out += item.name;
    out += item.central_extra;
    out += item.comment;
  }
  const std::size_t directory_bytes = out.size() - directory_start;
  out += layout.before_end;
  built.end = out.size();
  const auto count = static_cast<std::uint16_t>(order.size());
  put32(out, 0x06054B50);
  put16(out, layout.this_disk);
  put16(out, layout.directory_disk);
  put16(out, layout.disk_records.value_or(count));
  put16(out, layout.total_records.value_or(count));
  put32(out, layout.directory_size.value_or(static_cast<std::uint32_t>(directory_bytes)));
  put32(out, layout.directory_offset.value_or(static_cast<std::uint32_t>(directory_start)));
  put16(out, static_cast<std::uint16_t>(layout.archive_comment.size()));
  out += layout.archive_comment;
  return built;
}

/// One entry as python's zipfile lists it.
struct PeerEntry {
  std::string name;
  std::uint64_t header_offset = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  int method = 0;
  friend bool operator==(const PeerEntry&, const PeerEntry&) = default;
};

inline fs::path zip_peer_script() { return common::testing::source_file("updates/tests/zip_peer.py"); }

/// The entries python's zipfile reads in `archive`, after it checked every
/// entry's data; none when it refuses the archive.
inline std::optional<std::vector<PeerEntry>> peer_list(const fs::path& archive) {
  const std::string text = command_output("/usr/bin/python3 " + shell_quoted(zip_peer_script().string()) + " list " +
                                          shell_quoted(archive.string()) + " 2>/dev/null; echo \"exit=$?\"");
  const std::size_t at = text.rfind("exit=");
  if (at == std::string::npos || text.substr(at) != "exit=0\n") return std::nullopt;
  std::vector<PeerEntry> entries;
  std::size_t start = 0;
  while (start < at) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos || end > at) break;
    std::istringstream line(text.substr(start, end - start));
    std::string hex;
    PeerEntry entry;
    line >> hex >> entry.header_offset >> entry.crc >> entry.compressed >> entry.uncompressed >> entry.method;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      entry.name += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    entries.push_back(std::move(entry));
    start = end + 1;
  }
  return entries;
}

/// Writes an archive with python's zipfile: `method` "stored" or "deflated",
/// one entry per name, each holding its bytes.
inline void peer_write(const fs::path& archive, std::string_view method,
                       const std::vector<std::pair<std::string, std::string>>& files, const fs::path& scratch) {
  std::vector<std::string> words{"/usr/bin/python3", zip_peer_script().string(), "write", archive.string(),
                                 std::string(method)};
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path source = scratch / ("peer-source-" + std::to_string(i));
    write_file(source, files[i].second);
    words.push_back(files[i].first);
    words.push_back(source.string());
  }
  if (run_quiet(words) != 0) throw std::runtime_error("zip_peer.py write failed");
}

}  // namespace brackmoor::updates::testing
