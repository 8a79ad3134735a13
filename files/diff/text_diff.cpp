/*
 * Turns two texts into line counts and a unified patch in a chain of steps. intern_lines splits
 * the texts and gives equal lines equal ids; LineMatcher then marks the lines that both texts
 * keep, and diff_operations turns those marks into one list of equal, deleted and inserted lines.
 * The counts and the patch are both read from that list, so they agree. Lines are held as views
 * into the caller's texts, which must stay alive until the patch is written. Cancellation is the
 * one failure; running out of steps only makes the diff longer.
 */
#include "files/diff/text_diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <utility>

namespace brackmoor::files {

namespace text_diff_detail {

constexpr std::string_view kPatchSeparator =
    "===================================================================\n";
constexpr std::string_view kNoNewlineMarker = "\\ No newline at end of file\n";
// The join distance below is twice this plus one. Changes that close have at most six equal lines
// between them, so their contexts would touch or overlap in separate hunks. The two values have to
// change together.
constexpr std::size_t kContextLines = 3;
/// Two changes share a hunk when their positions in the operation list are at most this far apart.
constexpr std::size_t kHunkJoinDistance = 7;

using LineId = std::uint32_t;

/// Both texts' lines as ids: equal lines get equal ids, handed out in order
/// of first appearance, the old text's lines first.
struct InternedLines {
  // The lines are views into the compared texts. Each id list runs parallel to its line list, so
  // one index serves both.
  std::vector<std::string_view> old_lines;
  std::vector<std::string_view> new_lines;
  std::vector<LineId> old_ids;
  std::vector<LineId> new_ids;
};

InternedLines intern_lines(std::string_view old_text, std::string_view new_text) {
  InternedLines lines{split_text_lines(old_text), split_text_lines(new_text), {}, {}};
  std::unordered_map<std::string_view, LineId> table;
  table.reserve(lines.old_lines.size() + lines.new_lines.size());
  auto intern = [&table](const std::vector<std::string_view>& from, std::vector<LineId>& ids) {
    ids.reserve(from.size());
    for (const std::string_view line : from) {
      // The table's size is read before the insertion, so a new line gets the next free id, and a
      // known line keeps its first one. Old "a\nb\na\n" gives 0, 1, 0; new "b\nc\n" then gives 1,
      // 2. Lines are compared byte by byte, so "a\r\n" and "a\n" differ.
      const auto [entry, added] = table.try_emplace(line, static_cast<LineId>(table.size()));
      ids.push_back(entry->second);
    }
  };
  intern(lines.old_lines, lines.old_ids);
  intern(lines.new_lines, lines.new_ids);
  return lines;
}

/// Half-open intervals of old and new lines still to be matched.
struct LineRange {
  // Positions count from the start of the whole texts, also for a range split off from a larger
  // one.
  std::size_t old_begin;
  std::size_t old_end;
  std::size_t new_begin;
  std::size_t new_end;
};

/// Finds the common lines of the two id lists with Myers' bisection (run
/// from both ends, as diff-match-patch's bisect step) over an explicit
/// range stack, under one step budget for the whole comparison.
class LineMatcher {
 public:
  LineMatcher(const std::vector<LineId>& old_ids, const std::vector<LineId>& new_ids, const CancelCheck& cancel)
      : old_ids_(old_ids),
        new_ids_(new_ids),
        cancel_(cancel),
        old_kept_(old_ids.size(), false),
        new_kept_(new_ids.size(), false) {}

  std::expected<void, FileError> run() {
    std::vector<LineRange> stack{{0, old_ids_.size(), 0, new_ids_.size()}};
    while (!stack.empty()) {
      LineRange range = stack.back();
      stack.pop_back();
      trim_common_ends(range);
      // This test comes after trimming, so ranges left over when the budget is spent still get
      // their common ends matched. With one side empty, the rest is purely added or removed lines,
      // which stay unmarked.
      if (range.old_begin == range.old_end || range.new_begin == range.new_end || gave_up_) continue;
      auto split = bisect(range);
      if (!split) return std::unexpected(std::move(split.error()));
      // Without a split point the range's lines stay unmarked and end up as deletions and
      // insertions.
      if (!*split) continue;
      const auto [x, y] = **split;
      // The first part goes on top, so it is matched next.
      stack.push_back({range.old_begin + x, range.old_end, range.new_begin + y, range.new_end});
      // Since earlier lines are worked on first, it is the later ranges that are merely trimmed
      // when the budget runs out.
      stack.push_back({range.old_begin, range.old_begin + x, range.new_begin, range.new_begin + y});
    }
    return {};
  }

  // Lines are marked in pairs and in order, so both lists hold equally many true entries, and the
  // nth kept old line equals the nth kept new line. diff_operations relies on this. After a
  // cancelled run the marks are incomplete.
  const std::vector<bool>& old_kept() const { return old_kept_; }
  const std::vector<bool>& new_kept() const { return new_kept_; }

 private:
  using SplitPoint = std::pair<std::size_t, std::size_t>;

  void trim_common_ends(LineRange& range) {
    // Old ids 0 1 2 against new ids 0 3 2 lose the 0 in front and the 2 at the end, leaving 1
    // against 3. The second loop checks the bounds again, so a line matched from the front is not
    // matched a second time from the back.
    while (range.old_begin < range.old_end && range.new_begin < range.new_end &&
           old_ids_[range.old_begin] == new_ids_[range.new_begin]) {
      old_kept_[range.old_begin++] = true;
      new_kept_[range.new_begin++] = true;
    }
    while (range.old_begin < range.old_end && range.new_begin < range.new_end &&
           old_ids_[range.old_end - 1] == new_ids_[range.new_end - 1]) {
      old_kept_[--range.old_end] = true;
      new_kept_[--range.new_end] = true;
    }
  }

  /// Counts the steps of one bisection round; asks the cancel check each
  /// time the counter passes a multiple of the poll interval. False once
  /// the budget is spent.
  std::expected<bool, FileError> take_steps(std::uint64_t steps) {
    steps_ += steps;
    // After the addition the remainder is smaller than `steps` just when a multiple was reached or
    // passed. From 999,000, adding 2,000 gives the remainder 1,000, so the check is asked.
    if (steps_ % kDiffCancelPollSteps < steps) {
      if (auto stop = check_cancelled(cancel_); !stop) return std::unexpected(std::move(stop.error()));
    }
    if (steps_ > kDiffStepBudget) {
      // Stays set for the rest of the comparison, so run() starts no further bisection.
      gave_up_ = true;
      return false;
    }
    return true;
  }

  /// The middle snake's split point, relative to the range's starts; none
  /// when the range stays unmatched.
  std::expected<std::optional<SplitPoint>, FileError> bisect(const LineRange& range) {
    const auto n = static_cast<std::ptrdiff_t>(range.old_end - range.old_begin);
    const auto m = static_cast<std::ptrdiff_t>(range.new_end - range.new_begin);
    const LineId* old_ids = old_ids_.data() + range.old_begin;
    const LineId* new_ids = new_ids_.data() + range.new_begin;
    // Half the combined length, rounded up, is as many edits as either search needs before the two
    // must have met. Neither side is empty here, so it is at least 1.
    const std::ptrdiff_t max_d = (n + m + 1) / 2;
    const std::ptrdiff_t offset = max_d;
    // Diagonals can be negative, so diagonal k is stored at offset + k. The length leaves room for
    // the neighbours k - 1 and k + 1 that a round reads. An entry of -1 means not reached yet.
    const std::ptrdiff_t length = 2 * max_d + 2;
    std::vector<std::ptrdiff_t> forward(static_cast<std::size_t>(length), -1);
    std::vector<std::ptrdiff_t> backward(static_cast<std::size_t>(length), -1);
    // A seed on diagonal 1 lets round 0 take the ordinary path below and start at x = 0.
    forward[static_cast<std::size_t>(offset + 1)] = 0;
    backward[static_cast<std::size_t>(offset + 1)] = 0;
    auto at = [](std::vector<std::ptrdiff_t>& v, std::ptrdiff_t i) -> std::ptrdiff_t& {
      return v[static_cast<std::size_t>(i)];
    };
    const std::ptrdiff_t delta = n - m;
    // The difference in length has the same parity as the number of edits. When it is odd, the
    // searches meet during a forward step, otherwise during a backward step, so just one of the
    // two loops needs to test for it.
    const bool front = delta % 2 != 0;
    std::ptrdiff_t k1start = 0;
    std::ptrdiff_t k1end = 0;
    std::ptrdiff_t k2start = 0;
    std::ptrdiff_t k2end = 0;

    for (std::ptrdiff_t d = 0; d < max_d; ++d) {
      // Both searches visit up to d + 1 diagonals in round d, hence 2d + 2 steps. The equal lines
      // walked over are not counted.
      auto go_on = take_steps(static_cast<std::uint64_t>(2 * d + 2));
      if (!go_on) return std::unexpected(std::move(go_on.error()));
      if (!*go_on) return std::nullopt;

      for (std::ptrdiff_t k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
        const std::ptrdiff_t k1_offset = offset + k1;
        std::ptrdiff_t x1 = 0;
        // Diagonal k is x - y. It is reached from k + 1 by an insertion, which leaves x alone, or
        // from k - 1 by a deletion, which adds one to x; the one that gets further wins. The
        // outermost diagonals have only one neighbour to come from.
        if (k1 == -d || (k1 != d && at(forward, k1_offset - 1) < at(forward, k1_offset + 1))) {
          x1 = at(forward, k1_offset + 1);
        } else {
          x1 = at(forward, k1_offset - 1) + 1;
        }
        std::ptrdiff_t y1 = x1 - k1;
        while (x1 < n && y1 < m && old_ids[x1] == new_ids[y1]) {
          ++x1;
          ++y1;
        }
        at(forward, k1_offset) = x1;
        // Past the end of a text, this diagonal and those beyond it cannot lead anywhere, so later
        // rounds leave them out.
        if (x1 > n) {
          k1end += 2;
        } else if (y1 > m) {
          k1start += 2;
        } else if (front) {
          // The same diagonal as the backward search numbers it. Its x counts from the end, so the
          // paths overlap once x1 reaches n minus that value.
          const std::ptrdiff_t k2_offset = offset + delta - k1;
          if (k2_offset >= 0 && k2_offset < length && at(backward, k2_offset) != -1 &&
              x1 >= n - at(backward, k2_offset)) {
            return SplitPoint{static_cast<std::size_t>(x1), static_cast<std::size_t>(y1)};
          }
        }
      }

      for (std::ptrdiff_t k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
        const std::ptrdiff_t k2_offset = offset + k2;
        std::ptrdiff_t x2 = 0;
        if (k2 == -d || (k2 != d && at(backward, k2_offset - 1) < at(backward, k2_offset + 1))) {
          x2 = at(backward, k2_offset + 1);
        } else {
          x2 = at(backward, k2_offset - 1) + 1;
        }
        std::ptrdiff_t y2 = x2 - k2;
        while (x2 < n && y2 < m && old_ids[n - x2 - 1] == new_ids[m - y2 - 1]) {
          ++x2;
          ++y2;
        }
        at(backward, k2_offset) = x2;
        if (x2 > n) {
          k2end += 2;
        } else if (y2 > m) {
          k2start += 2;
        } else if (!front) {
          const std::ptrdiff_t k1_offset = offset + delta - k2;
          if (k1_offset >= 0 && k1_offset < length && at(forward, k1_offset) != -1) {
            const std::ptrdiff_t x1 = at(forward, k1_offset);
            const std::ptrdiff_t y1 = x1 + k2 - delta;
            // For old "a b" and new "b c", round 1 runs forward over "b" to x = 2, y = 1, and
            // backward over the same "b" to x2 = 1. As 2 >= 2 - 1, the split is (2, 1): "a b"
            // against "b", and nothing against "c".
            if (x1 >= n - x2) return SplitPoint{static_cast<std::size_t>(x1), static_cast<std::size_t>(y1)};
          }
        }
      }
    }
    // The searches did not meet, as when a single line is replaced by a different one: one round
    // runs and finds no overlap.
    return std::nullopt;
  }

  // The id lists and the cancel check are borrowed, so they must outlive the matcher.
  const std::vector<LineId>& old_ids_;
  const std::vector<LineId>& new_ids_;
  const CancelCheck& cancel_;
  std::vector<bool> old_kept_;
  std::vector<bool> new_kept_;
  std::uint64_t steps_ = 0;
  bool gave_up_ = false;
};

enum class DiffOpKind : std::uint8_t { Equal, Delete, Insert };

/// One line of the result: its kind and where it stands in both texts.
struct DiffOp {
  DiffOpKind kind;
  // Both positions are set for all kinds. For a deletion, new_index is the new line it stands
  // before; for an insertion, old_index is the old line. Hunk headers read their start from them.
  std::size_t old_index;
  std::size_t new_index;
};

/// The edit script; at a replaced place all deletions come before all insertions.
std::vector<DiffOp> diff_operations(const std::vector<bool>& old_kept, const std::vector<bool>& new_kept) {
  std::vector<DiffOp> ops;
  ops.reserve(std::max(old_kept.size(), new_kept.size()));
  std::size_t t = 0;
  std::size_t o = 0;
  for (;;) {
    // Deletions are tried first. With the middle one of three lines replaced, the result is Equal,
    // Delete, Insert, Equal.
    if (t < old_kept.size() && !old_kept[t]) {
      ops.push_back({DiffOpKind::Delete, t++, o});
    } else if (o < new_kept.size() && !new_kept[o]) {
      ops.push_back({DiffOpKind::Insert, t, o++});
    } else if (t >= old_kept.size() && o >= new_kept.size()) {
      return ops;
    } else {
      // Here both positions stand on kept lines, which match because the marks come in pairs.
      ops.push_back({DiffOpKind::Equal, t++, o++});
    }
  }
}

/// "start+1,count", or "start,0" for an empty side; the count is always written.
void append_hunk_range(std::string& out, std::size_t start, std::size_t count) {
  if (count > 0) {
    fmt::format_to(std::back_inserter(out), "{},{}", start + 1, count);
  } else {
    // A side is empty only when its whole text is, since a hunk otherwise takes in a line of it as
    // change or context. This gives "0,0".
    fmt::format_to(std::back_inserter(out), "{},0", start);
  }
}

void append_patch_line(std::string& out, char mark, std::string_view line) {
  out += mark;
  out += line;
  // The patch line needs a line feed of its own, so the marker tells that the text had none. Going
  // from "x\n" to "x" writes "-x", "+x" and then the marker.
  if (!line.ends_with('\n')) {
    out += '\n';
    out += kNoNewlineMarker;
  }
}

void append_hunk(std::string& out, const InternedLines& lines, const std::vector<DiffOp>& ops, std::size_t begin,
                 std::size_t end) {
  // The header comes before the lines and holds their counts, so the hunk is walked twice. Equal
  // lines count on both sides.
  std::size_t old_count = 0;
  std::size_t new_count = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (ops[i].kind != DiffOpKind::Insert) ++old_count;
    if (ops[i].kind != DiffOpKind::Delete) ++new_count;
  }
  out += "@@ -";
  append_hunk_range(out, ops[begin].old_index, old_count);
  out += " +";
  append_hunk_range(out, ops[begin].new_index, new_count);
  out += " @@\n";
  for (std::size_t i = begin; i < end; ++i) {
    const DiffOp& op = ops[i];
    switch (op.kind) {
      case DiffOpKind::Equal:
        append_patch_line(out, ' ', lines.old_lines[op.old_index]);
        break;
      case DiffOpKind::Delete:
        append_patch_line(out, '-', lines.old_lines[op.old_index]);
        break;
      case DiffOpKind::Insert:
        append_patch_line(out, '+', lines.new_lines[op.new_index]);
        break;
    }
  }
}

std::string write_patch(std::string_view path, const InternedLines& lines, const std::vector<DiffOp>& ops) {
  std::string out;
  out += kPatchSeparator;
  fmt::format_to(std::back_inserter(out), "--- a/{}\t\n+++ b/{}\t\n", path, path);

  std::vector<std::size_t> changes;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].kind != DiffOpKind::Equal) changes.push_back(i);
  }
  std::size_t group_start = 0;
  while (group_start < changes.size()) {
    std::size_t group_end = group_start;
    while (group_end + 1 < changes.size() && changes[group_end + 1] - changes[group_end] <= kHunkJoinDistance) {
      ++group_end;
    }
    const std::size_t first = changes[group_start];
    const std::size_t last = changes[group_end];
    // The comparison keeps the unsigned subtraction from wrapping near the start. Changes 4 to 13
    // give operations 1 up to but not including 17, written as "@@ -2,14 +2,14 @@".
    const std::size_t begin = first >= kContextLines ? first - kContextLines : 0;
    const std::size_t end = std::min(last + kContextLines + 1, ops.size());
    append_hunk(out, lines, ops, begin, end);
    group_start = group_end + 1;
  }
  return out;
}

}  // namespace text_diff_detail

std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    // The end lies past the line feed, so each turn moves on by at least one byte, and a text
    // ending in a line feed gets no empty last line.
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::expected<TextDiff, FileError> diff_text_lines(std::string_view path, std::optional<std::string_view> old_text,
                                                   std::optional<std::string_view> new_text,
                                                   const CancelCheck& cancel) {
  using namespace text_diff_detail;
  const InternedLines lines = intern_lines(old_text.value_or(""), new_text.value_or(""));
  if (auto stop = check_cancelled(cancel); !stop) return std::unexpected(std::move(stop.error()));

  LineMatcher matcher(lines.old_ids, lines.new_ids, cancel);
  if (auto matched = matcher.run(); !matched) return std::unexpected(std::move(matched.error()));
  const std::vector<DiffOp> ops = diff_operations(matcher.old_kept(), matcher.new_kept());

  TextDiff diff;
  for (const DiffOp& op : ops) {
    if (op.kind == DiffOpKind::Insert) ++diff.additions;
    if (op.kind == DiffOpKind::Delete) ++diff.deletions;
  }
  diff.patch = write_patch(path, lines, ops);
  return diff;
}

}  // namespace brackmoor::files
