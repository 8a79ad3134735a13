// The usage exports' bytes: CSV cells and lines, the PDF's objects, offsets,
// cross-reference table and trailer, and the page checks in their order;
// and the metrics answer's figures read from the shell and from Ollama.
#include "engine/usage_costs/usage_exports.h"

#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "common/testing/json_text.h"
#include "common/text/base64.h"
#include "engine/pickers/file_transfer.h"
#include "engine/usage_costs/usage_actions.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace brackmoor::engine::usage_costs_unit {
namespace {

namespace bj = boost::json;
using common::testing::parse;

// The guard looks at the first character that is not white space, but the apostrophe goes before
// the whole text: "  -x" becomes "'  -x" with its spaces kept. A sign further in, as in "a=b",
// needs no guard. Inner quotes are doubled, and a line break stays as it is inside the quotes.
TEST(CsvCell, GuardsFormulasAndQuotesEveryCell) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"Alpha", R"("Alpha")"},
      {"=SUM(A1)", "\"'=SUM(A1)\""},
      {"  -x", R"("'  -x")"},
      {"\t@home", "\"'\t@home\""},
      {"+1", R"("'+1")"},
      {"-2", R"("'-2")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say ""hi""")"},
      {"\u3000=x", "\"'\u3000=x\""},  // ideographic space is white space too
      {"line\nbreak", "\"line\nbreak\""},
  };
  for (const auto& [text, cell] : cases) EXPECT_EQ(csv_cell(text), cell) << text;
}

// A report without a usable "rows" array, be it empty, an object or missing because the report is
// itself an array, still gives the bare head instead of an error.
TEST(UsageCsvText, WritesTheHeadThenOneCrLfLinePerRowInColumnOrder) {
  EXPECT_EQ(kUsageCsvHead.size(), 183U);
  EXPECT_EQ(usage_csv_text(parse(R"({"rows":[]})")), kUsageCsvHead);
  EXPECT_EQ(usage_csv_text(parse(R"({"rows":{}})")), kUsageCsvHead);
  EXPECT_EQ(usage_csv_text(parse("[]")), kUsageCsvHead);

  // The negative count -3 is guarded like text and comes out as '-3, while a null price gives an
  // empty cell. The second element, 7, is no object; it still takes up a line, with every cell
  // empty, so that the line count follows the array's length.
  const bj::value report = parse(
      R"({"rows":[{"projectName":"=Alpha","date":"2025-03-01","modelId":"m\"1","providerName":"P",)"
      R"("protocol":"chat","inputTokens":1200,"outputTokens":-3,"totalTokens":1197,"inputPerMillion":0.25,)"
      R"("outputPerMillion":null,"basis":"recorded-rate estimate","rateDate":"","pricedRequests":0,)"
      R"("requests":1,"conditional":true},7]})");
  EXPECT_EQ(usage_csv_text(report),
            std::string(kUsageCsvHead) +
                R"("'=Alpha","2025-03-01","m""1","P","chat","1200","'-3","1197","0.25","","","recorded-rate estimate",)"
                R"("","0","1")"
                "\r\n"
                R"("","","","","","","","","","","","","","","")"
                "\r\n");
}

// With the default inner text the image has 8 bytes, FF D8, "JFIF", FF D9, which encode to 12
// characters ending in one "=". The refusal cases below rely on that padding and on those
// character positions.
std::string jpeg_base64(std::string_view inner = "JFIF") {
  std::string bytes = "\xFF\xD8";
  bytes += inner;
  bytes += "\xFF\xD9";
  return common::text::base64_encode(bytes);
}

// The sides are JSON values rather than integers so that a case can pass a fraction or a string
// where a whole number belongs.
bj::value page(std::string jpeg, bj::value width = 10, bj::value height = 10) {
  bj::object object;
  object["jpeg"] = std::move(jpeg);
  object["width"] = std::move(width);
  object["height"] = std::move(height);
  return object;
}

// Objects 1 and 2 are the catalogue and the page tree; each page then takes three in a row: the
// page, its content stream and its image. Two pages therefore give 2 + 2 * 3 = 8 objects, with the
// second page at 6, 7 and 8.
TEST(UsagePdfBytes, LaysOutObjectsOffsetsXrefAndTrailerExactly) {
  const std::string image = "\xFF\xD8JFIF\xFF\xD9";
  bj::array pages{page(jpeg_base64()), page(jpeg_base64(), 20, 30)};
  auto pdf = usage_pdf_bytes(pages);
  ASSERT_TRUE(pdf) << pdf.error().text();
  const std::string& file = *pdf;

  // The length is 9 bytes for the version line and 6 for the comment line of high bytes, which is
  // why object 1 starts at 15.
  ASSERT_TRUE(file.starts_with(std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n", 15)));
  // Each object starts where the cross-reference table says; object 1 at 15.
  const std::size_t xref = file.rfind("xref\n0 9\n");
  ASSERT_NE(xref, std::string::npos);
  // The "xref\n0 9\n" heading is 9 bytes long and each entry exactly 20, so the entry of object n
  // starts at xref + 9 + 20 * n. Entry 0 is the head of the free list, which makes the table's
  // size one more than the number of objects.
  EXPECT_EQ(file.substr(xref + 9, 20), "0000000000 65535 f \n");
  for (int number = 1; number <= 8; ++number) {
    const std::size_t offset = std::stoul(file.substr(xref + 9 + 20 * number, 10));
    EXPECT_EQ(file.substr(xref + 9 + 20 * number + 10, 10), " 00000 n \n");
    EXPECT_EQ(file.substr(offset, fmt::format("{} 0 obj\n", number).size()), fmt::format("{} 0 obj\n", number));
    if (number == 1) {
      EXPECT_EQ(offset, 15U);
    }
  }
  EXPECT_TRUE(file.ends_with(fmt::format("trailer\n<< /Size 9 /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", xref)));
  EXPECT_NE(file.find("2 0 obj\n<< /Type /Pages /Count 2 /Kids [3 0 R 6 0 R] >>\nendobj\n"), std::string::npos);
  EXPECT_NE(file.find("6 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.276 841.89] /Resources << "
                      "/XObject << /PageImage 8 0 R >> >> /Contents 7 0 R >>\nendobj\n"),
            std::string::npos);
  // The 44 bytes count the drawing line together with its closing line feed. For the image object
  // below, the length is the JPEG's 8 bytes alone, without the line feed before "endstream".
  EXPECT_NE(file.find("7 0 obj\n<< /Length 44 >>\nstream\nq 595.276 0 0 841.89 0 0 cm /PageImage Do Q\n"
                      "endstream\nendobj\n"),
            std::string::npos);
  EXPECT_NE(file.find("8 0 obj\n<< /Type /XObject /Subtype /Image /Width 20 /Height 30 /ColorSpace /DeviceRGB "
                      "/BitsPerComponent 8 /Filter /DCTDecode /Length 8 >>\nstream\n" +
                      image + "\nendstream\nendobj\n"),
            std::string::npos);
  EXPECT_EQ(file.find('\r'), std::string::npos);

  // A single page leaves 2 + 3 = 5 objects, hence size 6 with object 0 counted.
  auto one = usage_pdf_bytes(bj::array{page(jpeg_base64())});
  ASSERT_TRUE(one);
  EXPECT_NE(one->find("/Kids [3 0 R] >>"), std::string::npos);
  EXPECT_NE(one->find("trailer\n<< /Size 6 /Root 1 0 R >>"), std::string::npos);
}

TEST(UsagePdfBytes, RefusesTheFirstBadPageByItsFirstFailingCheck) {
  const std::string good = jpeg_base64();
  // Cutting the "=" leaves 11 characters, no longer a multiple of four, which the strict Base64
  // check must refuse.
  const std::string unpadded = good.substr(0, good.find('='));
  struct Case {
    bj::value pages;
    std::string_view text;  ///< empty: accepted
  };
  // Both sides may run from 1 to 10,000 and must be JSON integers, so 800.0 is refused although
  // its value is whole. The order of checks shows in the pairs: an element that is no object is
  // named by its width, since a missing image is only reported once the sides have passed, and a
  // fault in the second page is found after the first page passes.
  const std::vector<Case> cases = {
      {nullptr, kNoPdfPagesText},
      {bj::array{}, kNoPdfPagesText},
      {bj::object{}, kNoPdfPagesText},
      {bj::array{page(good, 10'000, 10'000)}, ""},
      {bj::array{page(good, 10'001)}, kInvalidPdfWidthText},
      {bj::array{page(good, 0)}, kInvalidPdfWidthText},
      {bj::array{page(good, -5)}, kInvalidPdfWidthText},
      {bj::array{page(good, 800.0)}, kInvalidPdfWidthText},
      {bj::array{page(good, "10")}, kInvalidPdfWidthText},
      {bj::array{page(good, 10, 10'001)}, kInvalidPdfHeightText},
      {bj::array{page(unpadded)}, kInvalidPdfImageText},
      {bj::array{page(good + "\n")}, kInvalidPdfImageText},
      {bj::array{page(common::text::base64_encode(std::string_view("\xFF")))}, kInvalidPdfImageText},
      {bj::array{page(common::text::base64_encode(std::string_view("\xFF\xD8 no end")))}, kInvalidPdfImageText},
      // Base64 that fails is seen before the width; bytes that are no JPEG after it.
      {bj::array{page("!!!!", 0)}, kInvalidPdfImageText},
      {bj::array{page(common::text::base64_encode(std::string_view("xy")), 0)}, kInvalidPdfWidthText},
      {bj::array{"page"}, kInvalidPdfWidthText},
      {bj::array{parse(R"({"width":10,"height":10})")}, kInvalidPdfImageText},
      {bj::array{page(good), page(good, 10, 0)}, kInvalidPdfHeightText},
      // A bad character deep in one page's image is named before a later page's bad side.
      {bj::array{page(good.substr(0, 8) + "*" + good.substr(9)), page(good, 0)}, kInvalidPdfImageText},
      {bj::array{page(good), page(good.substr(0, 4) + "!" + good.substr(5))}, kInvalidPdfImageText},
  };
  for (const Case& one : cases) {
    auto pdf = usage_pdf_bytes(one.pages);
    const std::string shown = common::json::to_string(one.pages).substr(0, 80);
    if (one.text.empty()) {
      EXPECT_TRUE(pdf) << shown;
      continue;
    }
    // A fatal check, because the next line reads the error, which exists only when the result
    // holds no value.
    ASSERT_FALSE(pdf) << shown;
    EXPECT_EQ(pdf.error().text(), one.text) << shown;
  }
}

/// A JPEG-framed body of `size` bytes: FF D8, bytes that vary, FF D9.
std::string jpeg_of_size(std::size_t size) {
  // The size must be at least 4, or the two end markers would overwrite the opening ones. The
  // factor 131 is odd, so any 256 neighbouring filler bytes take every byte value once, line feeds
  // and zero bytes included.
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  bytes[0] = '\xFF';
  bytes[1] = '\xD8';
  bytes[size - 2] = '\xFF';
  bytes[size - 1] = '\xD9';
  return bytes;
}

/// The file as the layout hands it over in pieces of `piece_bytes`, each
/// piece checked against that size.
std::string gathered(const UsagePdf& pdf, std::size_t piece_bytes) {
  std::string file;
  auto written = pdf.write(
      [&](std::string_view piece) -> common::Status {
        // These checks are non-fatal because GoogleTest's fatal ones need a function returning
        // void, and this lambda returns a status.
        EXPECT_FALSE(piece.empty());
        // Four Base64 characters decode to up to three bytes, so a piece may reach three bytes
        // even when one is asked for.
        EXPECT_LE(piece.size(), std::max<std::size_t>(piece_bytes, 3));
        file.append(piece);
        return {};
      },
      piece_bytes);
  EXPECT_TRUE(written);
  return file;
}

TEST(UsagePdf, GivesTheSameBytesInPiecesOfAnySizeAsHeldWhole) {
  // Images whose Base64 ends in no, one and two "=", one over many pieces,
  // and the smallest image there is.
  std::vector<std::string> images = {jpeg_of_size(4), jpeg_of_size(8), jpeg_of_size(1000), jpeg_of_size(70'001),
                                     jpeg_of_size(600'002)};
  bj::value pages = bj::array();
  for (const std::string& image : images) {
    pages.as_array().push_back(page(common::text::base64_encode(image), 17, 23));
  }
  auto whole = usage_pdf_bytes(pages);
  ASSERT_TRUE(whole) << whole.error().text();
  // Finding each image intact in the whole file first gives the comparison below a sound
  // reference; otherwise both ways of writing could agree on the same wrong bytes.
  for (const std::string& image : images) {
    EXPECT_NE(whole->find(fmt::format("/Length {} >>\nstream\n", image.size()) + image + "\nendstream\nendobj\n"),
              std::string::npos);
  }
  auto pdf = checked_usage_pdf(pages);
  ASSERT_TRUE(pdf);
  // The size is known before anything is written and must equal what the layout later produces.
  EXPECT_EQ(pdf->size(), whole->size());
  // The small sizes lie around the groups of three bytes and four characters, where a split could
  // lose or repeat bytes. The last, 4 MiB, is larger than the whole file, whose images add up to
  // 671,015 bytes.
  for (std::size_t piece_bytes : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5}, std::size_t{7},
                                  std::size_t{64}, std::size_t{4099}, UsagePdf::kPieceBytes, std::size_t{4} << 20}) {
    SCOPED_TRACE(piece_bytes);
    EXPECT_EQ(gathered(*pdf, piece_bytes), *whole);
  }
}

TEST(UsagePdf, AFailingPieceEndsTheLayoutWithItsError) {
  const bj::value pages = bj::array{page(common::text::base64_encode(jpeg_of_size(10'000))), page(jpeg_base64())};
  auto pdf = checked_usage_pdf(pages);
  ASSERT_TRUE(pdf);
  // At 1,000 bytes a piece, the first image alone needs ten, so many are still to come when the
  // third fails. The count staying at 3 proves that the writer is not called again after its
  // error.
  int taken = 0;
  auto written = pdf->write(
      [&](std::string_view) -> common::Status {
        if (++taken == 3) return std::unexpected(common::CoreError::storage("No space left on device (os error 28)"));
        return {};
      },
      1000);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "No space left on device (os error 28)");
  EXPECT_EQ(taken, 3);
}

TEST(UsagePdf, ExportedInPiecesIsTheWholeFileOrLeavesTheOlderOneAlone) {
  common::os::testing::TempDir folder;
  const std::string target = (folder / "usage.pdf").string();
  const bj::value pages =
      bj::array{page(common::text::base64_encode(jpeg_of_size(700'000))), page(jpeg_base64()),
                page(common::text::base64_encode(jpeg_of_size(300'001)))};
  auto whole = usage_pdf_bytes(pages);
  ASSERT_TRUE(whole);
  auto pdf = checked_usage_pdf(pages);
  ASSERT_TRUE(pdf);
  // The content callback hands the export's own piece writer to the layout, so the file reaches
  // the disk piece by piece and is then compared with the whole one.
  const pickers_unit::ExportContent content = [&](const pickers_unit::ExportPieceWriter& write) { return pdf->write(write); };
  ASSERT_TRUE(pickers_unit::write_export_file_in_pieces(target, content, core::new_cancel_scope()));
  EXPECT_EQ(common::os::testing::read_plain(target), *whole);

  // Stopped while the third piece is written, the export keeps the file it replaces.
  common::os::testing::write_plain(target, "older export");
  const core::CancelHandle scope = core::new_cancel_scope();
  int pieces = 0;
  const pickers_unit::ExportContent stopped = [&](const pickers_unit::ExportPieceWriter& write) {
    return pdf->write([&](std::string_view piece) {
      // The scope is cancelled before the third piece is passed on, so the export has to notice it
      // during the writing. No fourth piece may follow.
      if (++pieces == 3) core::cancel_with_reason(scope, "Stopped by you.");
      return write(piece);
    });
  };
  auto refused = pickers_unit::write_export_file_in_pieces(target, stopped, scope);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Stopped by you.");
  EXPECT_EQ(pieces, 3);
  EXPECT_EQ(common::os::testing::read_plain(target), "older export");
  // One entry in the folder means that only the target is left, with no partial file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator()),
            1);
}

TEST(UsagePdf, ChecksEachImageAsDecodingItWholeWould) {
  // Real images changed at their start, middle and end, in and around the
  // padding, each judged against the strict decoder and the JPEG's ends.
  std::vector<std::string> texts;
  // Three neighbouring sizes cover the three possible paddings, both for tiny images and for long
  // ones.
  for (std::size_t size : {2, 3, 4, 5, 6, 7, 8, 9, 10'000, 10'001, 10'002}) {
    // Sizes 2 and 3 are cut from the four-byte image, giving FF D8 and FF D8 FF. Neither ends in
    // FF D9, so both must be refused even though their Base64 is valid.
    const std::string text = common::text::base64_encode(jpeg_of_size(std::max<std::size_t>(size, 4)).substr(0, size));
    const std::size_t length = text.size();
    texts.push_back(text);
    // Dropping the last group takes away the end marker, and for the shortest texts it leaves an
    // empty string. Adding "AAAA" either puts characters after the padding or appends three zero
    // bytes behind the marker.
    texts.push_back(text.substr(0, length - 4));
    texts.push_back(text + "AAAA");
    texts.push_back(text + "\n");
    for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5}, length / 2,
                           length - 9, length - 8, length - 5, length - 4, length - 3, length - 2, length - 1}) {
      // For short texts the subtractions above wrap round to huge unsigned numbers, and this test
      // skips them too.
      if (at >= length) continue;
      // "=" misplaces padding, while "*", the zero byte and 0x80 lie outside the alphabet. The
      // others are valid characters that change the decoded bits; "B" sets the lowest one, which
      // is an unused bit when it stands just before the padding.
      for (char c : {'=', '*', 'A', 'B', '/', '\0', '\x80'}) {
        std::string changed = text;
        changed[at] = c;
        texts.push_back(std::move(changed));
      }
    }
  }
  for (const std::string& text : texts) {
    const auto decoded = common::text::base64_decode(text);
    // The size test comes first because the indexing after it needs two bytes. The marker tests
    // together need at least four, as byte 1 cannot be both D8 and the FF of the end marker.
    const bool expected = decoded && decoded->size() >= 2 && (*decoded)[0] == 0xFF && (*decoded)[1] == 0xD8 &&
                          (*decoded)[decoded->size() - 2] == 0xFF && decoded->back() == 0xD9;
    const bj::value pages = bj::array{page(text)};
    auto pdf = checked_usage_pdf(pages);
    ASSERT_EQ(pdf.has_value(), expected) << text.size() << " " << text.substr(0, 12) << "…" << text.substr(text.size() - 12);
    if (!expected) {
      // Broken Base64 and wrong JPEG ends share one text, so the decoder's verdict and the marker
      // tests can be judged together.
      EXPECT_EQ(pdf.error().text(), kInvalidPdfImageText);
    }
  }
}

// Working sets are scaled by 1,024: 100 + 28 = 128 gives 131,072 bytes. An empty process list sums
// to 0, but a "processes" that is no array gives null, which keeps "nothing used" apart from "not
// known". The host figures are copied unscaled and unchecked, even the string "x", and become null
// when absent.
TEST(MemoryFigures, SumsWorkingSetsSaturatingAndCopiesTheHostFigures) {
  const struct {
    const char* answer;
    const char* expected;
  } cases[] = {
      {R"({"processes":[{"memory":{"workingSetSize":100}},{"memory":{"workingSetSize":28}}],"hostTotal":1000,)"
       R"("hostUsed":500})",
       R"({"appBytes":131072,"memoryLabel":"host + agent","memoryScope":"Native host and agent service; system )"
       R"(WebView memory is separate.","hostTotal":1000,"hostUsed":500,"modelMemory":null})"},
      {R"({"processes":[],"hostTotal":"x"})",
       R"({"appBytes":0,"memoryLabel":"host + agent","memoryScope":"Native host and agent service; system )"
       R"(WebView memory is separate.","hostTotal":"x","hostUsed":null,"modelMemory":null})"},
      {R"({"processes":{}})",
       R"({"appBytes":null,"memoryLabel":"host + agent","memoryScope":"Native host and agent service; system )"
       R"(WebView memory is separate.","hostTotal":null,"hostUsed":null,"modelMemory":null})"},
      // Skipped elements: no memory, a negative or fractional size; the sum stops at the 64-bit limit.
      {R"({"processes":[{},{"memory":{"workingSetSize":-1}},{"memory":{"workingSetSize":1.5}},)"
       R"({"memory":{"workingSetSize":18446744073709551615}},{"memory":{"workingSetSize":1}}]})",
       R"({"appBytes":18446744073709551615,"memoryLabel":"host + agent","memoryScope":"Native host and agent )"
       R"(service; system WebView memory is separate.","hostTotal":null,"hostUsed":null,"modelMemory":null})"},
  };
  for (const auto& one : cases) {
    // Comparing the serialized text also fixes the order of the keys, not just their values.
    EXPECT_EQ(common::json::to_string(memory_figures(parse(one.answer), nullptr)), one.expected) << one.answer;
  }
}

// The name must match exactly, so "M1" is not "m1". The first match decides: with a size of -1 it
// gives null, and the valid second "m1" is not tried. An unusable "size_vram" or "context_length"
// only makes its own figure null, while the size is still reported.
TEST(ModelMemoryOf, TakesTheFirstModelNamedByNameOrModel) {
  const struct {
    const char* listing;
    const char* expected;
  } cases[] = {
      {R"({"models":[{"name":"m1","size":10,"size_vram":4,"context_length":8}]})",
       R"({"bytes":10,"vram":4,"contextWindow":8})"},
      {R"({"models":[{"name":"x","model":"m1","size":10}]})", R"({"bytes":10,"vram":null,"contextWindow":null})"},
      {R"({"models":[{"model":"m1","size":1},{"name":"m1","size":2}]})",
       R"({"bytes":1,"vram":null,"contextWindow":null})"},
      {R"({"models":[{"name":"m1","size":-1},{"name":"m1","size":2}]})", "null"},
      {R"({"models":[{"name":"M1","size":2}]})", "null"},
      {R"({"models":[{"name":"m1","size":2,"size_vram":1.5,"context_length":-4}]})",
       R"({"bytes":2,"vram":null,"contextWindow":null})"},
      {R"({"models":[]})", "null"},
      {R"({"models":{}})", "null"},
      {R"([])", "null"},
  };
  for (const auto& one : cases) {
    EXPECT_EQ(common::json::to_string(model_memory_of(parse(one.listing), "m1")), one.expected) << one.listing;
  }
}

}  // namespace
}  // namespace brackmoor::engine::usage_costs_unit
