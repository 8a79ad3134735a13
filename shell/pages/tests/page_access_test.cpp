/*
 * Pins the table of granted page operations, the grant that says which windows and pages may use
 * them, and the judgement built on both. The table tests fix the number, order, areas and served
 * flags of the operations, and the glob test fixes how window and page patterns match. The
 * judgement test then covers the three outcomes: Served with no error text, Unavailable for a
 * granted operation that is not served, and Refused for what no grant covers.
 */
#include "shell/pages/page_access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace brackmoor::shell {
namespace {

// Fits the grant's page pattern, so a row below that uses this page and is refused must fail on
// its window or its command.
constexpr std::string_view kPage = "brackmoor://localhost/index.html";

TEST(PageAccessTable, NinetyThreeOperationsOfNineAreasInNameOrder) {
  const auto operations = granted_page_operations();
  ASSERT_EQ(operations.size(), 93u);
  // Duplicates need no separate search through the table: in sorted order equal names stand side
  // by side, where adjacent_find meets them.
  EXPECT_TRUE(std::ranges::is_sorted(operations, std::ranges::less_equal{}, &PageOperation::name) &&
              std::ranges::adjacent_find(operations, {}, &PageOperation::name) == operations.end());
  std::map<std::string, int> per_area;
  for (const PageOperation& operation : operations) {
    // The area is the text before the colon, so window:title counts under window. A name without a
    // colon would be counted under its whole self and show up as an extra key in the comparison.
    ++per_area[std::string(operation.name.substr(0, operation.name.find(':')))];
  }
  // The nine counts add up to the 93 asserted above, so moving an operation to another area fails
  // here even though the total stays the same.
  EXPECT_EQ(per_area, (std::map<std::string, int>{{"app", 8},
                                                   {"event", 4},
                                                   {"image", 5},
                                                   {"menu", 22},
                                                   {"path", 8},
                                                   {"resources", 1},
                                                   {"tray", 12},
                                                   {"webview", 4},
                                                   {"window", 29}}));
}

TEST(PageAccessTable, ServedAreTheNameAndVersionEmissionReadsAndWindowMoves) {
  std::set<std::string> served;
  for (const PageOperation& operation : granted_page_operations()) {
    if (operation.served) served.emplace(operation.name);
  }
  std::set<std::string> expected = {"app:name", "app:version", "event:emit", "event:emit_to",
                                    "webview:get_all_webviews", "webview:webview_position", "webview:webview_size"};
  // These are 27 of the 29 window operations. With the seven names above they make 34 served
  // operations, which leaves 59 of the 93 granted but answered as unavailable.
  for (const std::string_view read :
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "is_always_on_top", "title",
        "theme", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
        "cursor_position", "internal_toggle_maximize", "start_dragging"}) {
    expected.insert("window:" + std::string(read));
  }
  // Comparing whole sets catches a change in both directions: an operation that gains the served
  // flag fails here just as one that loses it does.
  EXPECT_EQ(served, expected);
}

TEST(PageAccessTable, OneGrantForMainAndPetsOnTheShellsOrigin) {
  const auto grants = page_operation_grants();
  // This has to be an ASSERT, because the lines below index the first grant and would read past
  // the end of an empty table.
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].page_pattern, "brackmoor://localhost/*");
  // The order of the patterns counts as well, since the two ranges are compared element by
  // element.
  EXPECT_TRUE(std::ranges::equal(grants[0].window_patterns, std::array<std::string_view, 2>{"main", "pet-*"}));
}

TEST(PageAccessTable, GlobsMatchTheWholeTextCaseSensitively) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    bool matches;
  };
  // A star stands for a run of characters that may be empty, so pet-* takes pet-, and a lone star
  // takes the empty text. In a*b*c against aXbYbZc the second star has to run over the later b
  // (YbZ) to reach the closing c; without that c the match fails. The last two rows show that the
  // slash before the star is required.
  for (const Case& c : {Case{"main", "main", true},     Case{"main", "Main", false},
                        Case{"main", "mainx", false},   Case{"main", "xmain", false},
                        Case{"pet-*", "pet-", true},    Case{"pet-*", "pet-a-b", true},
                        Case{"pet-*", "pet", false},    Case{"pet-*", "pets", false},
                        Case{"pet-*", "PET-a", false},  Case{"pet-*", "apet-a", false},
                        Case{"*", "", true},            Case{"", "", true},
                        Case{"", "a", false},           Case{"a*b*c", "aXbYbZc", true},
                        Case{"a*b*c", "aXbYbZ", false}, Case{"*-*", "pet-", true},
                        Case{"brackmoor://localhost/*", "brackmoor://localhost/", true},
                        Case{"brackmoor://localhost/*", "brackmoor://localhost", false}}) {
    EXPECT_EQ(glob_matches(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
}

TEST(PageAccess, CallsAreJudgedByOperationWindowAndPage) {
  struct Case {
    std::string_view window;
    std::string_view page;
    std::string_view command;
    PageCallAccess access;
    std::string_view error;
  };
  // The grant is judged before availability: tray:new from main on the shell's page is
  // Unavailable, but the same command from about:blank is Refused and does not learn that the
  // operation exists. Operation names are matched with their case, so Window:title is unknown. An
  // empty command is refused like an unknown one, which leaves two spaces in its error text.
  for (const Case& c : {
           Case{"main", kPage, "window:title", PageCallAccess::Served, ""},
           Case{"main", kPage, "window:inner_size", PageCallAccess::Served, ""},
           Case{"pet-", kPage, "window:start_dragging", PageCallAccess::Served, ""},
           Case{"pet-cat", "brackmoor://localhost/src/pet.html", "window:start_dragging", PageCallAccess::Served, ""},
           Case{"main", kPage, "tray:new", PageCallAccess::Unavailable, "Command tray:new is not available on Linux."},
           Case{"main", kPage, "path:join", PageCallAccess::Unavailable, "Command path:join is not available on Linux."},
           // Not granted to anyone.
           Case{"main", kPage, "window:set_title", PageCallAccess::Refused, "Command window:set_title not allowed by ACL"},
           Case{"main", kPage, "window:close", PageCallAccess::Refused, "Command window:close not allowed by ACL"},
           Case{"main", kPage, "clipboard:write_text", PageCallAccess::Refused,
                "Command clipboard:write_text not allowed by ACL"},
           Case{"main", kPage, "dialog:open", PageCallAccess::Refused, "Command dialog:open not allowed by ACL"},
           Case{"main", kPage, "opener:open_url", PageCallAccess::Refused, "Command opener:open_url not allowed by ACL"},
           Case{"main", kPage, "desktop_invoke", PageCallAccess::Refused, "Command desktop_invoke not allowed by ACL"},
           Case{"main", kPage, "Window:title", PageCallAccess::Refused, "Command Window:title not allowed by ACL"},
           Case{"main", kPage, "", PageCallAccess::Refused, "Command  not allowed by ACL"},
           // Granted, but not to this window or page.
           Case{"startup", kPage, "window:title", PageCallAccess::Refused, "Command window:title not allowed by ACL"},
           Case{"pets", kPage, "window:start_dragging", PageCallAccess::Refused,
                "Command window:start_dragging not allowed by ACL"},
           Case{"pet", kPage, "window:title", PageCallAccess::Refused, "Command window:title not allowed by ACL"},
           Case{"Pet-a", kPage, "window:title", PageCallAccess::Refused, "Command window:title not allowed by ACL"},
           Case{"main", "https://example.com/", "window:title", PageCallAccess::Refused,
                "Command window:title not allowed by ACL"},
           Case{"main", "http://brackmoor.localhost/index.html", "window:title", PageCallAccess::Refused,
                "Command window:title not allowed by ACL"},
           Case{"main", "about:blank", "tray:new", PageCallAccess::Refused, "Command tray:new not allowed by ACL"},
       }) {
    const PageCallDecision decision = judge_page_call(c.window, c.page, c.command);
    EXPECT_EQ(decision.access, c.access) << c.window << " " << c.page << " " << c.command;
    // A refusal reads the same whether the operation, the window or the page was at fault, and a
    // served call has to carry an empty text.
    EXPECT_EQ(decision.error, c.error) << c.window << " " << c.page << " " << c.command;
  }
}

TEST(PageAccess, ArgumentErrorsNameTheCommand) {
  EXPECT_EQ(invalid_arguments_text("window:monitor_from_point"), "Invalid arguments for window:monitor_from_point.");
}

}  // namespace
}  // namespace brackmoor::shell
