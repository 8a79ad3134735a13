#include "engine/usage_costs/usage_exports.h"

#include "common/json/json.h"
#include "common/text/base64.h"
#include "common/text/text.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brackmoor::engine::usage {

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

bool is_jpeg(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[bytes.size() - 2] == 0xFF &&
         bytes.back() == 0xD9;
}

/// A page as the front end sent it, its sides checked and its image's size
/// known from the Base64 text's length; the image is decoded straight into
/// the file.
struct PdfPage {
  std::string_view jpeg_text;
  std::size_t jpeg_size = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

common::CoreError invalid(std::string_view text) { return common::CoreError::invalid(std::string(text)); }

/// The page's Base64 text, width and height, refused in the order the
/// image, then the width, then the height is looked at.
common::Result<PdfPage> sized_page(const bj::value& element) {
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
  return PdfPage{text, *size, *width, *height};
}

/// The file as it is written, with the offset at which each object starts.
class PdfWriter {
 public:
  explicit PdfWriter(std::size_t expected_bytes) {
    out_.reserve(expected_bytes);
    out_.append(kPdfHeader);
  }

  void object(std::string_view content) {
    begin_object(content);
    end_object({});
  }

  /// An object of `head`, then `size` bytes that `fill` writes into their
  /// room (false: the object is left unfinished and false answered), then `tail`.
  template <class Fill>
  bool object_filled(std::string_view head, std::size_t size, Fill fill, std::string_view tail) {
    begin_object(head);
    const std::size_t at = out_.size();
    bool filled = false;
    // Every byte of the room is written by `fill` before anyone reads it.
    out_.resize_and_overwrite(at + size, [&](char* data, std::size_t room) {
      filled = fill(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(data + at), size));
      return filled ? room : at;
    });
    if (filled) end_object(tail);
    return filled;
  }

  std::string finish() {
    const std::size_t xref = out_.size();
    const std::size_t size = offsets_.size() + 1;
    out_.append(fmt::format("xref\n0 {}\n0000000000 65535 f \n", size));
    for (std::size_t offset : offsets_) out_.append(fmt::format("{:010} 00000 n \n", offset));
    out_.append(fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", size, xref));
    return std::move(out_);
  }

 private:
  void begin_object(std::string_view head) {
    offsets_.push_back(out_.size());
    out_.append(fmt::format("{} 0 obj\n", offsets_.size()));
    out_.append(head);
  }

  void end_object(std::string_view tail) {
    out_.append(tail);
    out_.append("\nendobj\n");
  }

  std::string out_;
  std::vector<std::size_t> offsets_;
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

common::Result<std::string> usage_pdf_bytes(const boost::json::value& pages) {
  const bj::array* list = pages.if_array();
  if (list == nullptr || list->empty()) return std::unexpected(invalid(kNoPdfPagesText));
  std::size_t text_bytes = 0;
  std::string kids;
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (const bj::object* page = (*list)[i].if_object()) {
      if (const bj::value* jpeg = page->if_contains("jpeg"); jpeg != nullptr && jpeg->is_string()) {
        text_bytes += jpeg->get_string().size();
      }
    }
    kids.append(fmt::format("{}{} 0 R", i == 0 ? "" : " ", 3 * i + 3));
  }
  // Each page adds under 1 KB besides its image (objects, xref lines), so the
  // file is laid out without a reallocation.
  PdfWriter pdf(text_bytes / 4 * 3 + list->size() * 1024 + 1024);
  pdf.object("<< /Type /Catalog /Pages 2 0 R >>");
  pdf.object(fmt::format("<< /Type /Pages /Count {} /Kids [{}] >>", list->size(), kids));
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto page = sized_page((*list)[i]);
    if (!page) return std::unexpected(std::move(page.error()));
    pdf.object(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.276 841.89] /Resources << /XObject << "
                           "/PageImage {} 0 R >> >> /Contents {} 0 R >>",
                           3 * i + 5, 3 * i + 4));
    pdf.object(fmt::format("<< /Length {} >>\nstream\n{}endstream", kPageContent.size(), kPageContent));
    const bool placed = pdf.object_filled(
        fmt::format("<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceRGB "
                    "/BitsPerComponent 8 /Filter /DCTDecode /Length {} >>\nstream\n",
                    page->width, page->height, page->jpeg_size),
        page->jpeg_size,
        [&](std::span<std::uint8_t> image) {
          return common::text::base64_decode_to(page->jpeg_text, image) && is_jpeg(image);
        },
        "\nendstream");
    if (!placed) return std::unexpected(invalid(kInvalidPdfImageText));
  }
  return pdf.finish();
}

}  // namespace brackmoor::engine::usage
