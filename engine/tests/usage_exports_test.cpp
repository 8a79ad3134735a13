// The usage exports' bytes: CSV cells and lines, the PDF's objects, offsets,
// cross-reference table and trailer, and the page checks in their order;
// and the metrics answer's figures read from the shell and from Ollama.
#include "engine/usage_costs/usage_exports.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"
#include "common/text/base64.h"
#include "engine/usage_costs/usage_actions.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace brackmoor::engine::usage {
namespace {

namespace bj = boost::json;
using common::testing::parse;

// The first character that is not white space decides the guard: if it is =, +, - or @, an
// apostrophe goes in front of the whole text, before the white space too. So "  -x" becomes '  -x
// inside its quotes, while "a=b" stays as it is. Quotes inside a cell are doubled, a line break
// stays inside the cell, and empty text still gives a pair of quotes.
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

// Rows are appended straight to kUsageCsvHead, so the line end after the head belongs to the
// constant. Empty rows, rows that are no array and a report that is no object each give the head
// alone.
TEST(UsageCsvText, WritesTheHeadThenOneCrLfLinePerRowInColumnOrder) {
  // Pins the head's length, so that a column added, dropped or renamed to another length shows
  // here as well as in the rows below.
  EXPECT_EQ(kUsageCsvHead.size(), 183U);
  EXPECT_EQ(usage_csv_text(parse(R"({"rows":[]})")), kUsageCsvHead);
  EXPECT_EQ(usage_csv_text(parse(R"({"rows":{}})")), kUsageCsvHead);
  EXPECT_EQ(usage_csv_text(parse("[]")), kUsageCsvHead);

  // The guard covers numbers as well as text: -3 comes out as '-3. A null price leaves an empty
  // cell instead of the word null, while a zero is written as "0". The last row, 7, is no object
  // and still gets its line, with an empty cell for each column.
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

// Encodes the start marker FF D8, the inner bytes and the end marker FF D9. With the default inner
// text that is 8 bytes, so 12 characters ending in one "=", which the unpadded case below relies
// on.
std::string jpeg_base64(std::string_view inner = "JFIF") {
  std::string bytes = "\xFF\xD8";
  bytes += inner;
  bytes += "\xFF\xD9";
  return common::text::base64_encode(bytes);
}

// The sides are JSON values and not integers, so that a case can pass text or a fraction where a
// whole number belongs.
bj::value page(std::string jpeg, bj::value width = 10, bj::value height = 10) {
  bj::object object;
  object["jpeg"] = std::move(jpeg);
  object["width"] = std::move(width);
  object["height"] = std::move(height);
  return object;
}

// Objects are numbered 1 for the catalog and 2 for the page tree, then three for each page: the
// page, its contents and its image. The second page is therefore 6, 7 and 8, and the table has 9
// entries with its entry 0.
TEST(UsagePdfBytes, LaysOutObjectsOffsetsXrefAndTrailerExactly) {
  const std::string image = "\xFF\xD8JFIF\xFF\xD9";
  bj::array pages{page(jpeg_base64()), page(jpeg_base64(), 20, 30)};
  auto pdf = usage_pdf_bytes(pages);
  ASSERT_TRUE(pdf) << pdf.error().text();
  const std::string& file = *pdf;

  // The length is 9 bytes for the version line and 6 for the comment line with its four high
  // bytes, which makes 15, the offset of object 1.
  ASSERT_TRUE(file.starts_with(std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n", 15)));
  // Each object starts where the cross-reference table says; object 1 at 15.
  const std::size_t xref = file.rfind("xref\n0 9\n");
  // The table's own head, "xref" and "0 9" with their line feeds, takes 9 bytes, and each entry
  // after it takes exactly 20. Entry n thus starts at xref + 9 + 20 * n, which is xref + 69 for
  // object 3.
  ASSERT_NE(xref, std::string::npos);
  EXPECT_EQ(file.substr(xref + 9, 20), "0000000000 65535 f \n");
  for (int number = 1; number <= 8; ++number) {
    const std::size_t offset = std::stoul(file.substr(xref + 9 + 20 * number, 10));
    EXPECT_EQ(file.substr(xref + 9 + 20 * number + 10, 10), " 00000 n \n");
    // Follows the offset back into the file: the object's own header must stand at that byte, so a
    // miscounted byte anywhere before it fails here.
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
  // The length counts the 43 characters of the drawing line and its line feed. The matrix
  // stretches the image over the whole page, whatever its own sides are.
  EXPECT_NE(file.find("7 0 obj\n<< /Length 44 >>\nstream\nq 595.276 0 0 841.89 0 0 cm /PageImage Do Q\n"
                      "endstream\nendobj\n"),
            std::string::npos);
  // Here the length is the image's 8 bytes alone; the line feed before endstream is not counted.
  // Width and height are the second page's 20 and 30, in pixels, and do not change its MediaBox.
  EXPECT_NE(file.find("8 0 obj\n<< /Type /XObject /Subtype /Image /Width 20 /Height 30 /ColorSpace /DeviceRGB "
                      "/BitsPerComponent 8 /Filter /DCTDecode /Length 8 >>\nstream\n" +
                      image + "\nendstream\nendobj\n"),
            std::string::npos);
  EXPECT_EQ(file.find('\r'), std::string::npos);

  // One page gives objects 1 to 5, so the size with entry 0 is 6.
  auto one = usage_pdf_bytes(bj::array{page(jpeg_base64())});
  ASSERT_TRUE(one);
  EXPECT_NE(one->find("/Kids [3 0 R] >>"), std::string::npos);
  EXPECT_NE(one->find("trailer\n<< /Size 6 /Root 1 0 R >>"), std::string::npos);
}

// The cases fix which refusal wins when more than one thing is wrong. Within a page the base64 is
// decoded first, then the sides are checked, and the JPEG markers come after the width; a page's
// bad base64 also comes before a later page's bad side.
TEST(UsagePdfBytes, RefusesTheFirstBadPageByItsFirstFailingCheck) {
  const std::string good = jpeg_base64();
  const std::string unpadded = good.substr(0, good.find('='));
  struct Case {
    bj::value pages;
    std::string_view text;  ///< empty: accepted
  };
  // A side must be a whole number from 1 to 10,000, both ends allowed; 800.0 is refused for being
  // a floating-point value. A page that is only text fails on its width, and one with good sides
  // but no image fails on the image.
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
    // Cut to 80 characters so that a failure message is not filled with base64.
    const std::string shown = common::json::to_string(one.pages).substr(0, 80);
    if (one.text.empty()) {
      EXPECT_TRUE(pdf) << shown;
      continue;
    }
    ASSERT_FALSE(pdf) << shown;
    EXPECT_EQ(pdf.error().text(), one.text) << shown;
  }
}

// Working sets count in units of 1,024 bytes: 100 + 28 = 128, and 128 * 1,024 = 131,072. An empty
// process list sums to 0, but a list that is no array gives null, so "nothing used" and "not
// known" stay apart. The host figures are copied whatever their type, as the "x" shows, and are
// null when absent.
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
    // Comparing the serialized text pins the order of the members as well as their values.
    EXPECT_EQ(common::json::to_string(memory_figures(parse(one.answer), nullptr)), one.expected) << one.answer;
  }
}

// The first entry whose name or model equals the wanted one decides, with case counting. If its
// size is unusable the answer is null, even when a later entry of the same name has a good one. A
// bad size_vram or context_length only makes its own member null.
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
}  // namespace brackmoor::engine::usage
