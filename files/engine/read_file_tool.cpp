/*
 * Reads one text file of the project, whole or as a window of lines. The path is resolved and
 * opened first, then size limits and the NUL check apply to the raw bytes, and only after that is
 * the text made valid UTF-8 and cut to lines. The presence of a range argument picks the larger
 * file limit, and a separate limit then holds for the selected text.
 */
#include "files/engine/reading_tools.h"

#include "common/crypto/crypto.h"
#include "common/text/text.h"
#include "files/engine/text_lines.h"
#include "files/engine/tool_arguments.h"
#include "files/paths/project_root.h"

#include <sys/stat.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cmath>

namespace brackmoor::files {

namespace {

namespace bj = boost::json;

/// The requested window of lines, 1-based and inclusive.
struct LineWindow {
  std::size_t first = 1;
  std::size_t last = 1;
};

// The finite test is needed because truncating infinity gives infinity again, which would pass as
// whole.
bool is_whole_number(double value) { return std::isfinite(value) && std::trunc(value) == value; }

/// The window start_line and end_line ask for in a file of `line_count` lines.
std::expected<LineWindow, FileError> requested_window(const bj::object& arguments, std::size_t line_count) {
  double start = json_number(arguments.if_contains("start_line"));
  if (std::isnan(start) || start < 1) start = 1;
  double end = json_number(arguments.if_contains("end_line"));
  // With start 1 and no end this gives 200, a window of 200 lines, since both ends are included.
  if (std::isnan(end) || end == 0) end = start + kDefaultRangeSpan;
  // The end is capped before it is checked, so an end of 5000 in a 120-line file simply means 120.
  const double last = std::min(end, static_cast<double>(line_count));
  if (!is_whole_number(start) || !is_whole_number(last) || last - start > kMaxRangeSpan || start > last) {
    return std::unexpected(FileError{kInvalidLineRangeText, FileErrorKind::InvalidArgument});
  }
  return LineWindow{static_cast<std::size_t>(start), static_cast<std::size_t>(last)};
}

/// Lines `window.first` to `window.last` of `text`, joined with line feeds.
std::string window_text(std::string_view text, const LineWindow& window) {
  std::string selected;
  std::size_t number = 0;
  for_each_text_line(text, [&](std::string_view line) {
    ++number;
    if (number > window.first) selected += '\n';
    if (number >= window.first) selected += line;
    return number < window.last;
  });
  return selected;
}

}  // namespace

std::expected<bj::value, FileError> read_file_tool(const std::filesystem::path& root, const bj::object& arguments,
                                                   const CancelCheck& cancel) {
  const bj::value* path_argument = arguments.if_contains("path");
  if (path_argument == nullptr || !path_argument->is_string()) {
    return std::unexpected(FileError{kUseRelativePathText, FileErrorKind::PathRefused});
  }
  const std::string_view path_text = path_argument->get_string();
  auto components = parse_file_path(path_text);
  if (!components) return std::unexpected(std::move(components.error()));
  auto resolved = resolve_inside_root(root, *components);
  if (!resolved) return std::unexpected(std::move(resolved.error()));

  // Presence alone counts, so even a null start_line makes this a ranged read.
  const bool ranged = arguments.contains("start_line") || arguments.contains("end_line");
  auto file = open_regular_file_inside(root, *resolved);
  if (!file) return std::unexpected(std::move(file.error()));
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(describe_io_error(common::os::last_error()));

  const std::uint64_t limit = ranged ? kRangeReadLimit : kWholeReadLimit;
  const FileError too_large{ranged ? kRangeReadTooLargeText : kWholeReadTooLargeText, FileErrorKind::SizeLimit};
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(too_large);
  // The limit is passed on although the size was just checked, because the file can grow after
  // fstat.
  auto read = read_limited(file->get(), limit, too_large, cancel);
  if (!read) return std::unexpected(std::move(read.error()));
  const std::string_view raw(reinterpret_cast<const char*>(read->data()), read->size());
  if (raw.find('\0') != std::string_view::npos) {
    return std::unexpected(FileError{kBinaryFileText, FileErrorKind::BinaryContent});
  }

  std::string text = common::text::to_valid_utf8_lossy(raw);
  if (!ranged && !json_truthy(arguments.if_contains("include_metadata"))) return bj::value(bj::string(text));

  const std::size_t line_count = count_text_lines(text);
  LineWindow window{1, line_count};
  if (ranged) {
    auto requested = requested_window(arguments, line_count);
    if (!requested) return std::unexpected(std::move(requested.error()));
    window = *requested;
    text = window_text(text, window);
  }
  // A whole-file metadata read can fail here too: a replacement character takes three bytes, so
  // text with invalid bytes may outgrow the raw file.
  if (text.size() > kSelectedTextLimit) {
    return std::unexpected(FileError{kSelectedTextTooLargeText, FileErrorKind::SizeLimit});
  }

  bj::object result;
  result["path"] = path_text;
  result["start_line"] = static_cast<std::int64_t>(window.first);
  result["end_line"] = static_cast<std::int64_t>(window.last);
  result["total_lines"] = static_cast<std::int64_t>(line_count);
  // The digest covers the raw bytes of the whole file, not the window or the repaired text, so it
  // identifies the file's content whatever lines were asked for.
  result["sha256"] = common::crypto::sha256_hex(raw);
  result["content"] = std::move(text);
  return bj::value(std::move(result));
}

}  // namespace brackmoor::files
