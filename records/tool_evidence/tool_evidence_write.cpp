// Storing a tool result: one new file per result, created exclusively,
// written whole and flushed with its folder entry before the summary goes
// back, so an acknowledged result survives the process being killed at once.
#include "common/crypto/crypto.h"
#include "common/json/escape_shuffles.h"
#include "common/json/json.h"
#include "common/text/ids.h"
#include "common/text/text.h"
#include "records/storage/storage_checks.h"
#include "records/storage/timestamp.h"
#include "records/tool_evidence/tool_evidence_files.h"
#include "records/tool_evidence/tool_evidence_store.h"
#include "records/tool_evidence/utf16_window.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <future>
#include <optional>
#include <system_error>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace brackmoor::records {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;

constexpr std::string_view kShortWriteText = "failed to write whole buffer";

// Buffers above this size are released after a write rather than kept.
constexpr std::size_t kKeptEvidenceBuffer = 4 * 1024 * 1024;

// A text from this size on is hashed on a second thread while the record
// is encoded and written; below it, starting the thread costs more than it
// saves.
constexpr std::size_t kHashBesideEncoding = 256 * 1024;

// The length of a SHA-256 in lower-case hex.
constexpr std::size_t kSha256HexLength = 64;

// A text as it can be stored and read back: the reader's parser refuses
// ill-formed UTF-8, so such bytes become U+FFFD.
std::string evidence_valid_text(std::string_view text) {
  if (common::text::is_valid_utf8(text)) return std::string(text);
  return common::text::to_valid_utf8_lossy(text);
}

void release_large_buffer(std::string& buffer) {
  buffer.clear();
  if (buffer.capacity() > kKeptEvidenceBuffer) std::string().swap(buffer);
}

void put_evidence_count(json::TextSink& sink, std::uint64_t value) {
  char* at = sink.room(24);
  sink.commit(std::to_chars(at, at + 24, value).ptr);
}

#if defined(__x86_64__)
using common::json::detail::put_escaped_eight;

// The stored text is compact JSON, whose strings hold no raw control byte,
// so as a string literal it only takes a backslash before each quote and
// backslash: written here sixteen bytes at a time without a branch per
// escape, the bytes the general writer writes. False for a text that holds
// a control byte after all, which the general writer then takes from the
// start; the caller drops what was committed.
__attribute__((target("ssse3"))) bool put_text_without_controls(json::TextSink& sink, std::string_view text) {
  // A window at a time, so that the room asked for (each byte at most
  // doubles, and one block's store may pass the end) stays near the text's
  // own size.
  constexpr std::size_t kWindow = 64 * 1024;
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1f);
  const char* at = text.data();
  const char* const end = at + text.size();
  char* out = sink.room(1);
  *out++ = '"';
  sink.commit(out);
  while (at != end) {
    const char* const window_end = at + std::min(static_cast<std::size_t>(end - at), kWindow);
    out = sink.room(2 * static_cast<std::size_t>(window_end - at) + 16);
    for (; window_end - at >= 16; at += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      // Unsigned "below 0x20": the byte equals its minimum with 0x1f.
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(bytes, below_space), bytes)) != 0) return false;
      const auto escaped = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash))));
      if (escaped == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
        out += 16;
        continue;
      }
      out = put_escaped_eight(out, _mm_unpacklo_epi64(bytes, backslash), escaped & 0xffu);
      out = put_escaped_eight(out, _mm_unpackhi_epi64(bytes, backslash), escaped >> 8);
    }
    for (; at != window_end; ++at) {
      const auto byte = static_cast<unsigned char>(*at);
      if (byte < 0x20) return false;
      if (byte == '"' || byte == '\\') *out++ = '\\';
      *out++ = static_cast<char>(byte);
    }
    sink.commit(out);
  }
  out = sink.room(1);
  *out++ = '"';
  sink.commit(out);
  return true;
}
#endif

// The record's text as a string literal, appended to `out`.
void put_evidence_text(std::string& out, std::string_view text) {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("ssse3")) {
    const std::size_t start = out.size();
    {
      json::TextSink sink(out);
      if (put_text_without_controls(sink, text)) return;
    }
    out.resize(start);
  }
#endif
  json::TextSink sink(out);
  sink.put_string(text);
}

// Writes the record's compact JSON text to `out`, keys in the record's
// order; answers where the text of summary.sha256 starts in it.
std::size_t write_evidence_record(std::string& out, const ToolEvidenceSummary& summary, std::string_view text) {
  {
    json::TextSink sink(out);
    sink.put(R"({"id":)");
    sink.put_string(summary.id);
    sink.put(R"(,"chatId":)");
    sink.put_string(summary.chat_id);
    sink.put(R"(,"tool":)");
    sink.put_string(summary.tool);
    sink.put(R"(,"at":)");
    sink.put_string(summary.at);
    sink.put(R"(,"characters":)");
    put_evidence_count(sink, summary.characters);
    sink.put(R"(,"originalCharacters":)");
    put_evidence_count(sink, summary.original_characters);
    sink.put(summary.truncated ? R"(,"truncated":true)" : R"(,"truncated":false)");
    sink.put(R"(,"preview":)");
    sink.put_string(summary.preview);
    sink.put(R"(,"sha256":")");
  }
  const std::size_t sha256_at = out.size();
  out += summary.sha256;
  out += R"(","text":)";
  put_evidence_text(out, text);
  out += '}';
  return sha256_at;
}

// The SHA-256 of a large text on a second thread, so that it is worked out
// while the record is encoded and written; none for a small text, or when
// no thread is to be had. The text must stay as it is until the answer is had.
std::future<std::string> hash_beside(std::string_view text) {
  if (text.size() < kHashBesideEncoding) return {};
  try {
    return std::async(std::launch::async, [text] {
      std::string hex;
      {
        common::crypto::Sha256 hasher;
        hasher.update(text);
        hex = hasher.finish_hex();
      }
      // The thread ends with nothing of the crypto library's left to free.
      common::crypto::release_thread_state();
      return hex;
    });
  } catch (const std::system_error&) {
    return {};
  }
}

// Writes `bytes` whole at the file's position, or at `offset` when given.
common::Status write_all_evidence(int fd, std::string_view bytes, std::optional<off_t> offset = std::nullopt) {
  while (!bytes.empty()) {
    const ssize_t written =
        offset ? ::pwrite(fd, bytes.data(), bytes.size(), *offset) : ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::CoreError::storage(common::os::describe_errno(errno)));
    }
    if (written == 0) return std::unexpected(common::CoreError::storage(std::string(kShortWriteText)));
    bytes.remove_prefix(static_cast<std::size_t>(written));
    if (offset) *offset += written;
  }
  return {};
}

// fsync's result: 0, or its errno.
int sync_status(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

// A result's new file, made (never over an existing one) before its record
// is encoded, so that the folder's entry for it is flushed on a second
// thread meanwhile; then written whole and flushed, and answered only once
// both flushes have ended: the new name and the bytes are durable as when
// the folder was flushed after the file. Anything but a finished file is
// removed again, so that no half-written record stays behind.
class NewEvidenceFile {
 public:
  NewEvidenceFile(int dir_fd, const fs::path& path) : dir_fd_(dir_fd), path_(path), name_(path.filename().string()) {}
  NewEvidenceFile(const NewEvidenceFile&) = delete;
  NewEvidenceFile& operator=(const NewEvidenceFile&) = delete;
  ~NewEvidenceFile() {
    if (!finished_) discard();
  }

  common::Status create() {
    const int fd = ::openat(dir_fd_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      finished_ = true;  // nothing of ours to remove
      return std::unexpected(common::CoreError::storage(common::os::describe_errno(errno)));
    }
    file_.reset(fd);
    if (::fchmod(file_.get(), 0600) != 0) return failed(errno);
    try {
      folder_synced_ = std::async(std::launch::async, sync_status, dir_fd_);
    } catch (const std::system_error&) {
      // No thread to be had: the folder is flushed after the file.
    }
    return {};
  }

  /// Writes `bytes` at the end of what was written, or at `offset`.
  common::Status write(std::string_view bytes, std::optional<off_t> offset = std::nullopt) {
    auto done = write_all_evidence(file_.get(), bytes, offset);
    if (!done) discard();
    return done;
  }

  /// Flushes what was written and answers once the folder's flush ended too.
  common::Status finish() {
    const int file_status = sync_status(file_.get());
    const int folder_status = folder_synced_.valid() ? folder_synced_.get() : sync_status(dir_fd_);
    if (file_status != 0) return failed(file_status);
    if (auto checked = ensure_regular_storage_file(path_); !checked) {
      discard();
      return std::unexpected(checked.error());
    }
    if (::close(file_.release()) != 0) return failed(errno);
    if (folder_status != 0) return failed(folder_status);
    finished_ = true;
    return {};
  }

 private:
  std::unexpected<common::CoreError> failed(int error_number) {
    discard();
    return std::unexpected(common::CoreError::storage(common::os::describe_errno(error_number)));
  }
  void discard() {
    if (folder_synced_.valid()) folder_synced_.wait();
    file_.reset();
    ::unlinkat(dir_fd_, name_.c_str(), 0);
    finished_ = true;
  }

  int dir_fd_;
  fs::path path_;
  std::string name_;
  common::os::UniqueFd file_;
  std::future<int> folder_synced_;
  bool finished_ = false;
};

}  // namespace

common::Result<ToolEvidenceSummary> write_tool_evidence(ToolEvidenceStore& store, std::string_view chat_id,
                                                        std::string_view tool, const boost::json::value& result) {
  auto held = store.lock_.take();
  if (!held) return std::unexpected(held.error());
  auto& state = **held;
  auto folder = ensure_tool_evidence_directory(store.folder_, state.folder_entry_synced);
  if (!folder) return std::unexpected(folder.error());

  ToolEvidenceSummary summary;
  summary.id = common::text::new_uuid_v4();
  auto path = tool_evidence_path(store.folder_, summary.id);
  if (!path) return std::unexpected(path.error());
  NewEvidenceFile file(folder->get(), *path);
  if (auto created = file.create(); !created) return std::unexpected(created.error());

  std::string& full = state.text_buffer;
  full.clear();
  json::write(full, result);
  Utf16Extent extent = measure_utf16(full, kToolEvidenceTextLimit);
  if (!extent.valid) {
    full = common::text::to_valid_utf8_lossy(full);
    extent = measure_utf16(full, kToolEvidenceTextLimit);
  }
  const std::string_view text = std::string_view(full).substr(0, extent.prefix_bytes);
  std::future<std::string> hashed = hash_beside(text);

  summary.chat_id = evidence_valid_text(chat_id);
  summary.tool = evidence_valid_text(tool);
  summary.at = now_timestamp_text();
  summary.characters = extent.prefix_units;
  summary.original_characters = extent.units;
  summary.truncated = summary.characters != summary.original_characters;
  summary.preview = std::string(utf16_window(text, 0, kToolEvidencePreviewLimit));

  // A hash worked out beside the encoding takes its place in the file once
  // known, while the record's bytes are on their way: the same bytes as
  // hashing first, all written before the flush.
  if (!hashed.valid()) {
    summary.sha256 = common::crypto::sha256_hex(text);
  } else {
    summary.sha256.assign(kSha256HexLength, '0');
  }
  std::string& record = state.record_buffer;
  record.clear();
  const std::size_t sha256_at = write_evidence_record(record, summary, text);
  auto finished = file.write(record);
  if (finished && hashed.valid()) {
    summary.sha256 = hashed.get();
    finished = file.write(summary.sha256, static_cast<off_t>(sha256_at));
  }
  if (finished) finished = file.finish();
  release_large_buffer(full);
  release_large_buffer(record);
  if (!finished) return std::unexpected(finished.error());
  return summary;
}

}  // namespace brackmoor::records
