/*
 * Tests how JSON arguments from a page become typed window requests. An operation has to be named
 * exactly or the reader returns an error, while missing or wrongly typed details fall back to
 * defaults one by one. The geometry for a new window follows the same lenient rule, except that
 * its position is taken as a pair or not at all.
 */
#include "shell/pages/window_requests.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <string_view>

namespace brackmoor::shell {
namespace {

// The request expected when the arguments carry no usable details: the default title, default
// bounds and a false flag. Rows that use it for a wrongly typed title, bounds or value thereby
// state that such input is ignored, not rejected.
WindowOp op(WindowAction action) { return WindowOp{action, "Wrenhollow", {}, false}; }

TEST(WindowOps, EachOperationByItsExactName) {
  struct Case {
    std::string_view args;
    WindowOp request;
  };
  // Bounds fall back field by field: a height of "tall" becomes 560 while x, y and width from the
  // same object are kept, and a missing width becomes 360. Numbers may be signed, fractional, in
  // exponent form or beyond the signed 64-bit range, and all are read as doubles. The string
  // "true" does not count as a true flag.
  for (const Case& c : {
           Case{R"({"op":"show"})", op(WindowAction::Show)},
           Case{R"({"op":"hide","window":"pet-a"})", op(WindowAction::Hide)},
           Case{R"({"op":"focus"})", op(WindowAction::Focus)},
           Case{R"({"op":"restore"})", op(WindowAction::Restore)},
           Case{R"({"op":"destroy"})", op(WindowAction::Destroy)},
           Case{R"({"op":"drag"})", op(WindowAction::Drag)},
           Case{R"({"op":"reload"})", op(WindowAction::Reload)},
           Case{R"({"op":"devtools"})", op(WindowAction::Devtools)},
           Case{R"({"op":"workspaces"})", op(WindowAction::Workspaces)},
           Case{R"({"op":"title","title":"Chats"})", {WindowAction::Title, "Chats", {}, false}},
           Case{R"({"op":"title","title":5})", op(WindowAction::Title)},
           Case{R"({"op":"bounds"})", op(WindowAction::Bounds)},
           Case{R"({"op":"bounds","bounds":"big"})", op(WindowAction::Bounds)},
           Case{R"({"op":"bounds","bounds":{"x":-10,"y":20.5,"width":800,"height":"tall"}})",
                {WindowAction::Bounds, "Wrenhollow", {-10, 20.5, 800, 560}, false}},
           Case{R"({"op":"bounds","bounds":{"x":18446744073709551615,"y":1e3}})",
                {WindowAction::Bounds, "Wrenhollow", {18446744073709551615.0, 1000, 360, 560}, false}},
           Case{R"({"op":"ignore-mouse","value":true})", {WindowAction::IgnoreMouse, "Wrenhollow", {}, true}},
           Case{R"({"op":"ignore-mouse","value":"true"})", op(WindowAction::IgnoreMouse)},
           Case{R"({"op":"ignore-mouse"})", op(WindowAction::IgnoreMouse)},
       }) {
    EXPECT_EQ(read_window_op(boost::json::parse(c.args)), c.request) << c.args;
  }
}

TEST(WindowOps, AnythingElseIsAnUnknownAction) {
  // Case, a trailing space and an underscore for the hyphen each make a name unknown. Arguments
  // that are not an object at all, such as a bare string or null, get the same error instead of an
  // exception.
  for (const std::string_view args : {R"({})", R"({"op":null})", R"({"op":["show"]})", R"({"op":"Show"})",
                                      R"({"op":"ignore_mouse"})", R"({"op":"show "})", R"({"op":""})",
                                      R"("show")", "null"}) {
    EXPECT_EQ(read_window_op(boost::json::parse(args)), std::unexpected(kUnknownWindowActionText)) << args;
  }
}

TEST(WindowCreate, SizesDefaultAndThePlaceNeedsBothNumbers) {
  struct Case {
    std::string_view args;
    WindowGeometry geometry;
  };
  // Width and height default separately, to 1440 and 940, but x without a numeric y gives no
  // position. A position of 0,0 is a real one and must stay distinct from none, which is why the
  // expected value is an optional pair.
  for (const Case& c : {
           Case{R"({})", {1440, 940, std::nullopt}},
           Case{"null", {1440, 940, std::nullopt}},
           Case{R"({"width":1280.5,"height":860})", {1280.5, 860, std::nullopt}},
           Case{R"({"width":"1280","height":null})", {1440, 940, std::nullopt}},
           Case{R"({"x":10})", {1440, 940, std::nullopt}},
           Case{R"({"x":10,"y":"20"})", {1440, 940, std::nullopt}},
           Case{R"({"x":0,"y":0})", {1440, 940, std::pair(0.0, 0.0)}},
           Case{R"({"x":-5,"y":2.5,"width":300,"height":300})", {300, 300, std::pair(-5.0, 2.5)}},
       }) {
    EXPECT_EQ(read_window_geometry(boost::json::parse(c.args)), c.geometry) << c.args;
  }
}

TEST(HostMethods, AnUnknownMethodIsNamed) {
  EXPECT_EQ(unsupported_host_method_text("Eval"), "Unsupported native operation: Eval");
  EXPECT_EQ(unsupported_host_method_text("window_op"), "Unsupported native operation: window_op");
}

}  // namespace
}  // namespace brackmoor::shell
