// The files the usage view exports: the cost report as a CSV table that a
// spreadsheet opens safely, and the page images the front end rendered as
// a PDF of A4 pages laid out by hand.
#pragma once

#include "common/errors/core_error.h"

#include <boost/json/fwd.hpp>

#include <string>
#include <string_view>

namespace brackmoor::engine::usage {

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

/// The PDF of the "pages" value (an array of {"jpeg": Base64, "width",
/// "height"}): one A4 page per image. The first failing page and check give
/// the Invalid error.
common::Result<std::string> usage_pdf_bytes(const boost::json::value& pages);

}  // namespace brackmoor::engine::usage
