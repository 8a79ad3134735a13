// Storing a tool result: one new file per result, created exclusively,
// written whole and flushed with its folder entry before the summary goes
// back, so an acknowledged result survives the process being killed at once.
#include "common/crypto/crypto.h"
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

#include <cerrno>
#include <charconv>

namespace brackmoor::records {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;

constexpr std::string_view kShortWriteText = "failed to write whole buffer";

// Buffers above this size are released after a write rather than kept.
constexpr std::size_t kKeptEvidenceBuffer = 4 * 1024 * 1024;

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

// Writes the record's compact JSON text to `out`, keys in the record's order.
void write_evidence_record(std::string& out, const ToolEvidenceSummary& summary, std::string_view text) {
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
  sink.put(R"(,"sha256":)");
  sink.put_string(summary.sha256);
  sink.put(R"(,"text":)");
  sink.put_string(text);
  sink.put('}');
}

std::expected<void, std::string> write_all_evidence(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::os::describe_errno(errno));
    }
    if (written == 0) return std::unexpected(std::string(kShortWriteText));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Creates the file (never over an existing one), writes it whole and flushes
// it, then flushes the folder so the new name is durable too.
std::expected<void, std::string> create_evidence_file(int dir_fd, const fs::path& path, std::string_view bytes) {
  const std::string name = path.filename().string();
  common::os::UniqueFd file(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(common::os::describe_errno(errno));

  auto written = [&]() -> std::expected<void, std::string> {
    if (::fchmod(file.get(), 0600) != 0) return std::unexpected(common::os::describe_errno(errno));
    if (auto done = write_all_evidence(file.get(), bytes); !done) return done;
    if (::fsync(file.get()) != 0) return std::unexpected(common::os::describe_errno(errno));
    if (auto checked = ensure_regular_storage_file(path); !checked) return std::unexpected(checked.error());
    if (::close(file.release()) != 0) return std::unexpected(common::os::describe_errno(errno));
    if (::fsync(dir_fd) != 0) return std::unexpected(common::os::describe_errno(errno));
    return {};
  }();
  if (!written) {
    // Nothing was acknowledged: leave no half-written record behind.
    file.reset();
    ::unlinkat(dir_fd, name.c_str(), 0);
  }
  return written;
}

}  // namespace

std::expected<ToolEvidenceSummary, std::string> write_tool_evidence(ToolEvidenceStore& store, std::string_view chat_id,
                                                                    std::string_view tool,
                                                                    const boost::json::value& result) {
  auto held = store.lock_.take();
  if (!held) return std::unexpected(held.error());
  auto& state = **held;
  auto folder = ensure_tool_evidence_directory(store.folder_, state.folder_entry_synced);
  if (!folder) return std::unexpected(folder.error());

  std::string& full = state.text_buffer;
  full.clear();
  json::write(full, result);
  Utf16Extent extent = measure_utf16(full, kToolEvidenceTextLimit);
  if (!extent.valid) {
    full = common::text::to_valid_utf8_lossy(full);
    extent = measure_utf16(full, kToolEvidenceTextLimit);
  }
  const std::string_view text = std::string_view(full).substr(0, extent.prefix_bytes);

  ToolEvidenceSummary summary;
  summary.id = common::text::new_uuid_v4();
  summary.chat_id = evidence_valid_text(chat_id);
  summary.tool = evidence_valid_text(tool);
  summary.at = now_timestamp_text();
  summary.characters = extent.prefix_units;
  summary.original_characters = extent.units;
  summary.truncated = summary.characters != summary.original_characters;
  summary.preview = std::string(utf16_window(text, 0, kToolEvidencePreviewLimit));
  summary.sha256 = common::crypto::sha256_hex(text);

  std::string& record = state.record_buffer;
  record.clear();
  write_evidence_record(record, summary, text);
  auto path = tool_evidence_path(store.folder_, summary.id);
  if (!path) return std::unexpected(path.error());
  auto created = create_evidence_file(folder->get(), *path, record);
  release_large_buffer(full);
  release_large_buffer(record);
  if (!created) return std::unexpected(created.error());
  return summary;
}

}  // namespace brackmoor::records
