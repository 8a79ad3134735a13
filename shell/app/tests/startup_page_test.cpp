/*
 * Compares what the startup page's address reader serves with the source files on disk, then
 * checks that near misses of a valid address get no answer. The source files are read afresh at
 * test time, so a served copy that has fallen behind its source fails here.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/testing/source_file.h"
#include "shell/app/startup_page.h"

namespace brackmoor::shell {
namespace {

// A file that cannot be opened yields an empty string instead of an error, which is why the caller
// asserts that the bytes are not empty before comparing.
std::string source_bytes(const std::string& name) {
  std::ifstream in(common::testing::source_file("shell/app/startup_page/" + name), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(StartupPage, ServesItsFourFilesByteForByteWithTheirTypes) {
  const struct {
    std::string name;
    std::string_view mime;
  } files[] = {{"index.html", "text/html"},
               {"tokens.css", "text/css"},
               {"startup.css", "text/css"},
               {"wrenhollow-wordmark.png", "image/png"}};
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    const std::string expected = source_bytes(file.name);
    ASSERT_FALSE(expected.empty());
    auto served = read_startup_page_address("brackmoor-startup://localhost/" + file.name);
    // Ends the test on a missing answer, since the lines below dereference it.
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->body, expected);
    EXPECT_EQ(served->mime, file.mime);
  }
  // The root is the page itself; a query does not change the file.
  EXPECT_EQ(read_startup_page_address("brackmoor-startup://localhost/")->body, source_bytes("index.html"));
  EXPECT_EQ(read_startup_page_address("brackmoor-startup://localhost/tokens.css?x#y")->body,
            source_bytes("tokens.css"));
}

TEST(StartupPage, AnswersNothingElse) {
  // Each address differs from a served one in one respect: name, letter case, doubled slash, host
  // or scheme. The one with ".." is refused too, not resolved to the page.
  for (const char* address : {"brackmoor-startup://localhost/favicon.ico", "brackmoor-startup://localhost/Index.html",
                              "brackmoor-startup://localhost//index.html", "brackmoor-startup://elsewhere/index.html",
                              "brackmoor://localhost/index.html", "brackmoor-startup://localhost/../index.html", ""}) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(read_startup_page_address(address).has_value());
  }
}

}  // namespace
}  // namespace brackmoor::shell
