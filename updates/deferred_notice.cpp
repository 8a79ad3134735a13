/*
 * Keeps a notice about a deferred update in one JSON file in the storage folder until it is read.
 * Writing stores the message and the version; reading parses the file, deletes it and returns only
 * the message, cut to a maximum length, so a notice is delivered once.
 */
#include "updates/deferred_notice.h"

#include <sys/stat.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "updates/pointer_files.h"
#include "updates/real_directory.h"
#include "updates/record_reader.h"
#include "updates/update_runtime.h"

namespace brackmoor::updates {

namespace deferred_notice_reading {

// The last "message" text of a top-level object, if any; any other value
// is read through and gives none. Only whitespace may follow.
ReadResult<std::optional<std::string>> read_notice_message(std::string_view bytes) {
  RecordReader reader(bytes);
  std::optional<std::string> message;
  auto kind = reader.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::Object) {
    if (auto ok = reader.skip_value(); !ok) return std::unexpected(ok.error());
  } else {
    if (auto ok = reader.begin_object("an object"); !ok) return std::unexpected(ok.error());
    while (true) {
      auto member = reader.next_member();
      if (!member) return std::unexpected(member.error());
      if (!*member) break;
      auto value_kind = reader.peek_kind();
      if (!value_kind) return std::unexpected(value_kind.error());
      // A repeated key counts with its last value.
      if (**member != "message") {
        if (auto ok = reader.skip_value(); !ok) return std::unexpected(ok.error());
      } else if (*value_kind == ValueKind::String) {
        auto text = reader.read_string();
        if (!text) return std::unexpected(text.error());
        message = std::move(*text);
      } else {
        if (auto ok = reader.skip_value(); !ok) return std::unexpected(ok.error());
        // A later value that is not text cancels an earlier one: {"message":"a","message":1} gives
        // none.
        message.reset();
      }
    }
  }
  // Text after the top-level value is an error even when a message was found.
  if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
  return message;
}

// The first `limit` characters (Unicode scalar values) of valid UTF-8.
std::string first_characters(std::string text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // A lead byte starts a character; continuation bytes are 10xxxxxx.
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    // The cut falls where the first surplus character starts, so no character is split. With limit
    // 1, "éa" (2 + 1 bytes) is cut at index 2 and keeps both bytes of "é".
    if (characters == limit) {
      text.resize(at);
      return text;
    }
    ++characters;
  }
  return text;
}

}  // namespace deferred_notice_reading

namespace dnr = deferred_notice_reading;

std::expected<void, UpdateError> write_deferred_update_notice(const UpdateRuntime& runtime,
                                                              std::string_view message,
                                                              std::string_view version) {
  boost::json::object notice;
  notice.emplace("message", message);
  notice.emplace("version", version);
  return write_pointer_file(runtime.update_storage_folder / kDeferredNoticeName, notice);
}

std::expected<std::optional<std::string>, UpdateError> read_deferred_update_notice(
    const UpdateRuntime& runtime) {
  const std::filesystem::path path = runtime.update_storage_folder / kDeferredNoticeName;
  struct stat st {};
  // Each failure of stat counts as no notice, whereas select_boot_runtime accepts only ENOENT for
  // trial.json.
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>{};
  auto bytes = read_pointer_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto message = dnr::read_notice_message(*bytes);
  if (!message) return std::unexpected(json_error_to_update_error(message.error()));
  // The file is removed only after it was read and parsed, so a malformed one stays and gives its
  // error again. If the removal fails, the message is withheld, or the same notice would be
  // delivered twice.
  if (auto ok = remove_metadata_file(path); !ok) return std::unexpected(ok.error());
  // A well-formed file without a message text has been removed by now as well.
  if (!*message) return std::optional<std::string>{};
  return std::optional<std::string>(dnr::first_characters(std::move(**message), kMaxNoticeCharacters));
}

}  // namespace brackmoor::updates
