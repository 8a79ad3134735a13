// The files the usage view exports: the cost report as a CSV table that a
// spreadsheet opens safely, and the page images the front end rendered as
// a PDF of A4 pages laid out by hand.
#pragma once

#include "common/errors/core_error.h"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::engine::usage_costs_unit {

inline constexpr std::string_view kNoPdfPagesText = "No PDF pages were prepared.";
inline constexpr std::string_view kInvalidPdfImageText = "Invalid PDF image.";
inline constexpr std::string_view kInvalidPdfWidthText = "Invalid PDF page width.";
inline constexpr std::string_view kInvalidPdfHeightText = "Invalid PDF page height.";
/// The UTF-8 mark and the header line that every usage CSV starts with.
inline constexpr std::string_view kUsageCsvHead =
    "\xEF\xBB\xBFProject,Date,Model,Provider,Protocol,Input tokens,Output tokens,Total tokens,Input USD per million,"
    "Output USD per million,USD amount,Cost basis,Rate date,Priced requests,Requests\r\n";

/// One cell quoted: an apostrophe before a text whose first non-blank
/// character would start a spreadsheet formula (=, +, -, @), double quotes
/// doubled, the whole in double quotes.
std::string csv_cell(std::string_view text);

/// The CSV file of a cost report: the mark, the header and one CR LF line
/// per element of its "rows"; only the head when "rows" is no array.
std::string usage_csv_text(const boost::json::value& report);

/// Takes the next piece of a PDF as it is laid out; a failure ends the layout.
using PdfPieceSink = std::function<common::Status(std::string_view piece)>;

/// A PDF whose pages are all checked, laid out only while it is written so
/// that the file is never held whole: each image is decoded from the page's
/// Base64 text as its bytes are reached. It reads the texts of the "pages"
/// value it was checked from, which must outlive it.
class UsagePdf {
 public:
  /// Pieces small enough to stay in the processor's cache while they are
  /// written, large enough that writing them costs few calls.
  static constexpr std::size_t kPieceBytes = std::size_t{256} << 10;

  /// A checked page: its image's Base64 text, decoded size and sides.
  struct Page {
    std::string_view jpeg_text;
    std::size_t jpeg_size = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
  };

  /// The length of the file.
  std::size_t size() const;

  /// Hands the file's bytes to `take` in order, in pieces of at most
  /// `piece_bytes` (3 at the least), and answers the first failure of `take`.
  common::Status write(const PdfPieceSink& take, std::size_t piece_bytes = kPieceBytes) const;

 private:
  friend common::Result<UsagePdf> checked_usage_pdf(const boost::json::value& pages);
  // Only checked pages make a PDF.
  explicit UsagePdf(std::vector<Page> pages) : pages_(std::move(pages)) {}

  std::vector<Page> pages_;
};

/// The pages of the "pages" value (an array of {"jpeg": Base64, "width",
/// "height"}) checked whole, one A4 page per image, before anything is laid
/// out. The first failing page and check give the Invalid error.
common::Result<UsagePdf> checked_usage_pdf(const boost::json::value& pages);
/// A temporary value (an array made into one, say) would be gone before
/// the PDF is written.
common::Result<UsagePdf> checked_usage_pdf(const boost::json::value&& pages) = delete;

/// The bytes of checked_usage_pdf, held whole.
common::Result<std::string> usage_pdf_bytes(const boost::json::value& pages);

}  // namespace brackmoor::engine::usage_costs_unit
