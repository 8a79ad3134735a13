#include "engine/usage_costs/usage_exports.h"

#include "common/json/json.h"
#include "common/text/base64.h"
#include "common/text/text.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brackmoor::engine::usage_costs_unit {

namespace {

namespace bj = boost::json;

// The row member of each column, in column order.
constexpr std::array<std::string_view, 15> kCsvColumns = {
    "projectName", "date",       "modelId",  "providerName", "protocol",       "inputTokens",
    "outputTokens", "totalTokens", "inputPerMillion", "outputPerMillion", "amountUsd", "basis",
    "rateDate",    "pricedRequests", "requests"};

std::string cell_text(const bj::object* row, std::string_view key) {
  const bj::value* value = row != nullptr ? row->if_contains(key) : nullptr;
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return std::string(value->get_string());
  return common::json::to_string(*value);
}

constexpr std::int64_t kMaxPageSide = 10'000;
constexpr std::string_view kPageContent = "q 595.276 0 0 841.89 0 0 cm /PageImage Do Q\n";
// "%PDF-1.4", a line feed, "%", four bytes above 127 that mark the file as binary, a line feed.
constexpr std::string_view kPdfHeader = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";

/// A page side: a JSON integer from 1 to 10,000, never a fraction.
std::optional<std::int64_t> page_side(const bj::object* page, std::string_view key) {
  const bj::value* value = page != nullptr ? page->if_contains(key) : nullptr;
  if (value == nullptr) return std::nullopt;
  std::int64_t side = 0;
  if (value->is_int64()) {
    side = value->get_int64();
  } else if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(kMaxPageSide)) {
    side = static_cast<std::int64_t>(value->get_uint64());
  } else {
    return std::nullopt;
  }
  if (side < 1 || side > kMaxPageSide) return std::nullopt;
  return side;
}

using Page = UsagePdf::Page;

common::CoreError invalid(std::string_view text) { return common::CoreError::invalid(std::string(text)); }

/// Decodes the next run of the strict Base64 `text` that fits in `room` and
/// moves `text` past it: the bytes it gave (none when `room` holds under
/// three and the rest does not fit), or nothing when the run is not strict
/// Base64. A run that ends before the text does has no padding, so one that
/// ends in "=" is refused as the whole text would be.
std::optional<std::size_t> decode_run(std::string_view& text, std::span<std::uint8_t> room) {
  const auto rest = common::text::base64_decoded_size(text);
  if (!rest) return std::nullopt;
  if (*rest <= room.size()) {
    if (!common::text::base64_decode_to(text, room.first(*rest))) return std::nullopt;
    text = {};
    return *rest;
  }
  const std::size_t chars = room.size() / 3 * 4;
  const std::string_view run = text.substr(0, chars);
  if (run.ends_with('=') || !common::text::base64_decode_to(run, room.first(chars / 4 * 3))) return std::nullopt;
  text.remove_prefix(chars);
  return chars / 4 * 3;
}

/// Whether every character is one of Base64's 64. Written without a table
/// or an early exit so that the compiler checks many characters at once:
/// the check of a page must cost far less than decoding it.
bool in_alphabet(std::string_view text) {
  std::uint8_t outside = 0;
  for (const char c : text) {
    const auto u = static_cast<std::uint8_t>(c);
    const auto below = [u](std::uint8_t first, std::uint8_t count) {
      return static_cast<std::uint8_t>(static_cast<std::uint8_t>(u - first) < count);
    };
    const auto is = [u](char one) { return static_cast<std::uint8_t>(u == static_cast<std::uint8_t>(one)); };
    outside |= (below('A', 26) | below('a', 26) | below('0', 10) | is('+') | is('/')) ^ 1;
  }
  return outside == 0;
}

/// Whether `text`, of `size` decoded bytes, is the strict Base64 of at
/// least two bytes starting FF D8 and ending FF D9, as decoding it whole
/// would tell, without decoding it: everything before the padding in the
/// alphabet, and the first group and the last two decoded strictly, which
/// checks the padding, the unused bits and both ends.
bool is_jpeg_text(std::string_view text, std::size_t size) {
  if (size < 2) return false;
  const std::size_t padding = text.size() / 4 * 3 - size;
  if (!in_alphabet(text.substr(0, text.size() - padding))) return false;
  const std::string_view tail = text.substr(text.size() > 8 ? text.size() - 8 : 0);
  std::array<std::uint8_t, 6> end{};
  const std::size_t end_size = *common::text::base64_decoded_size(tail);
  if (!common::text::base64_decode_to(tail, std::span(end).first(end_size))) return false;
  std::array<std::uint8_t, 3> start{};
  const std::string_view head = text.substr(0, 4);
  if (head.size() == tail.size()) {
    std::copy_n(end.begin(), 2, start.begin());
  } else if (!common::text::base64_decode_to(head, start)) {
    return false;
  }
  return start[0] == 0xFF && start[1] == 0xD8 && end[end_size - 2] == 0xFF && end[end_size - 1] == 0xD9;
}

/// The page's Base64 text, width and height, refused in the order the
/// image, then the width, then the height is looked at.
common::Result<Page> sized_page(const bj::value& element) {
  const bj::object* page = element.if_object();
  const bj::value* jpeg = page != nullptr ? page->if_contains("jpeg") : nullptr;
  const std::string_view text = jpeg != nullptr && jpeg->is_string() ? std::string_view(jpeg->get_string())
                                                                    : std::string_view();
  const auto size = common::text::base64_decoded_size(text);
  if (!size) return std::unexpected(invalid(kInvalidPdfImageText));
  const auto width = page_side(page, "width");
  const auto height = page_side(page, "height");
  if (!width || !height) {
    // A bad image is named before a bad side: only then is the text decoded apart.
    if (!common::text::base64_decode(text)) return std::unexpected(invalid(kInvalidPdfImageText));
    return std::unexpected(invalid(!width ? kInvalidPdfWidthText : kInvalidPdfHeightText));
  }
  return Page{text, *size, *width, *height};
}

/// Lays the file out into `out`, which takes text and page images and
/// tells the offset it has reached: the header, each object in number order
/// with its offset noted, the cross-reference table and the trailer. False
/// once `out` fails.
template <class Out>
bool lay_out(std::span<const Page> pages, Out& out) {
  std::vector<std::size_t> offsets;
  offsets.reserve(3 * pages.size() + 2);
  const auto begin_object = [&](std::string_view head) {
    offsets.push_back(out.offset());
    return out.text(fmt::format("{} 0 obj\n", offsets.size())) && out.text(head);
  };
  constexpr std::string_view kEndObject = "\nendobj\n";
  const auto object = [&](std::string_view content) { return begin_object(content) && out.text(kEndObject); };

  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) kids.append(fmt::format("{}{} 0 R", i == 0 ? "" : " ", 3 * i + 3));
  if (!out.text(kPdfHeader) || !object("<< /Type /Catalog /Pages 2 0 R >>") ||
      !object(fmt::format("<< /Type /Pages /Count {} /Kids [{}] >>", pages.size(), kids))) {
    return false;
  }
  const std::string contents = fmt::format("<< /Length {} >>\nstream\n{}endstream", kPageContent.size(), kPageContent);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const Page& page = pages[i];
    const bool laid =
        object(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.276 841.89] /Resources << /XObject << "
                           "/PageImage {} 0 R >> >> /Contents {} 0 R >>",
                           3 * i + 5, 3 * i + 4)) &&
        object(contents) &&
        begin_object(fmt::format("<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceRGB "
                                 "/BitsPerComponent 8 /Filter /DCTDecode /Length {} >>\nstream\n",
                                 page.width, page.height, page.jpeg_size)) &&
        out.image(page) && out.text("\nendstream") && out.text(kEndObject);
    if (!laid) return false;
  }
  const std::size_t xref = out.offset();
  const std::size_t size = offsets.size() + 1;
  if (!out.text(fmt::format("xref\n0 {}\n0000000000 65535 f \n", size))) return false;
  for (std::size_t offset : offsets) {
    if (!out.text(fmt::format("{:010} 00000 n \n", offset))) return false;
  }
  return out.text(fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", size, xref));
}

/// Counts what a layout would write.
class LengthOut {
 public:
  std::size_t offset() const { return length_; }
  bool text(std::string_view text) {
    length_ += text.size();
    return true;
  }
  bool image(const Page& page) {
    length_ += page.jpeg_size;
    return true;
  }

 private:
  std::size_t length_ = 0;
};

/// Gathers a layout into pieces of one reused buffer, each handed on once
/// it is full (an image's run may leave up to two bytes of it unused).
class PieceOut {
 public:
  PieceOut(const PdfPieceSink& take, std::size_t piece_bytes)
      : take_(take), buffer_(std::max<std::size_t>(piece_bytes, 3)) {}

  std::size_t offset() const { return handed_ + used_; }

  bool text(std::string_view text) {
    while (!text.empty()) {
      const std::size_t step = std::min(text.size(), buffer_.size() - used_);
      std::copy_n(text.data(), step, reinterpret_cast<char*>(buffer_.data() + used_));
      used_ += step;
      text.remove_prefix(step);
      if (used_ == buffer_.size() && !hand_on()) return false;
    }
    return true;
  }

  bool image(const Page& page) {
    std::string_view text = page.jpeg_text;
    while (!text.empty()) {
      const auto made = decode_run(text, std::span(buffer_).subspan(used_));
      if (!made) {
        failure_ = invalid(kInvalidPdfImageText);
        return false;
      }
      used_ += *made;
      // A run that did not reach the end of the text filled what it could.
      if ((!text.empty() || used_ == buffer_.size()) && !hand_on()) return false;
    }
    return true;
  }

  /// Hands on the last piece; the first failure of the layout otherwise.
  common::Status finish(bool laid) {
    if (laid && used_ != 0) hand_on();
    if (failure_) return std::unexpected(std::move(*failure_));
    return {};
  }

 private:
  bool hand_on() {
    auto taken = take_(std::string_view(reinterpret_cast<const char*>(buffer_.data()), used_));
    handed_ += used_;
    used_ = 0;
    if (!taken) failure_ = std::move(taken.error());
    return taken.has_value();
  }

  const PdfPieceSink& take_;
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
  std::size_t handed_ = 0;
  std::optional<common::CoreError> failure_;
};

}  // namespace

std::string csv_cell(std::string_view text) {
  std::string cell = "\"";
  const std::string_view rest = common::text::trim(text);
  if (!rest.empty() && (rest.front() == '=' || rest.front() == '+' || rest.front() == '-' || rest.front() == '@')) {
    cell.push_back('\'');
  }
  for (char c : text) {
    if (c == '"') cell.push_back('"');
    cell.push_back(c);
  }
  cell.push_back('"');
  return cell;
}

std::string usage_csv_text(const boost::json::value& report) {
  std::string text(kUsageCsvHead);
  const bj::object* object = report.if_object();
  const bj::value* rows = object != nullptr ? object->if_contains("rows") : nullptr;
  if (rows == nullptr || !rows->is_array()) return text;
  for (const bj::value& row : rows->get_array()) {
    const bj::object* members = row.if_object();
    for (std::size_t column = 0; column < kCsvColumns.size(); ++column) {
      if (column != 0) text.push_back(',');
      text.append(csv_cell(cell_text(members, kCsvColumns[column])));
    }
    text.append("\r\n");
  }
  return text;
}

std::size_t UsagePdf::size() const {
  LengthOut out;
  lay_out(std::span<const Page>(pages_), out);
  return out.offset();
}

common::Status UsagePdf::write(const PdfPieceSink& take, std::size_t piece_bytes) const {
  PieceOut out(take, piece_bytes);
  const bool laid = lay_out(std::span<const Page>(pages_), out);
  return out.finish(laid);
}

common::Result<UsagePdf> checked_usage_pdf(const boost::json::value& pages) {
  const bj::array* list = pages.if_array();
  if (list == nullptr || list->empty()) return std::unexpected(invalid(kNoPdfPagesText));
  std::vector<Page> checked;
  checked.reserve(list->size());
  for (const bj::value& element : *list) {
    auto page = sized_page(element);
    if (!page) return std::unexpected(std::move(page.error()));
    if (!is_jpeg_text(page->jpeg_text, page->jpeg_size)) return std::unexpected(invalid(kInvalidPdfImageText));
    checked.push_back(*page);
  }
  return UsagePdf(std::move(checked));
}

common::Result<std::string> usage_pdf_bytes(const boost::json::value& pages) {
  auto pdf = checked_usage_pdf(pages);
  if (!pdf) return std::unexpected(std::move(pdf.error()));
  std::string file;
  file.reserve(pdf->size());
  auto written = pdf->write([&file](std::string_view piece) -> common::Status {
    file.append(piece);
    return {};
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return file;
}

}  // namespace brackmoor::engine::usage_costs_unit
