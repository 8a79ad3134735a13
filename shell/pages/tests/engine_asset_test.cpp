/*
 * Checks how the engine's JSON reply to an image request becomes the answer for the web view.
 * engine_asset_response takes status, type and Base64 data from the reply and falls back field by
 * field, while a status no answer can carry turns the whole into an empty 503.
 * engine_asset_failure gives that same 503 for a call that failed.
 */
#include "shell/pages/engine_asset.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace brackmoor::shell {
namespace {

// Headers are compared as an ordered list, so the code under test must set Cache-Control before
// Content-Type.
SchemeResponse image(std::uint16_t status, std::string_view type, std::string_view body) {
  return {status, {{"Cache-Control", "no-store"}, {"Content-Type", std::string(type)}}, std::string(body)};
}

// Missing or unusable fields have defaults: status 200, type application/octet-stream and an empty
// body. A reply that is no object, such as null or [1,2], gets all three.
TEST(EngineAsset, ReplyBecomesAnUncachedAnswer) {
  struct Case {
    std::string_view reply;
    SchemeResponse response;
  };
  // The cut to 16 bits comes before the range check of 100 to 599: 65736 - 65536 = 200 passes,
  // while 65536 leaves 0 and gives the 503. -1 is not cut to 65535 but counts as no status, hence
  // 200. "AAEC" decodes to the bytes 0, 1, 2, so the expected body needs its length spelled out.
  for (const Case& c : {
           Case{R"({"status":200,"mime":"image/png","data":"aGk="})", image(200, "image/png", "hi")},
           Case{R"({"mime":"image/webp","data":"AAEC"})", image(200, "image/webp", std::string("\0\1\2", 3))},
           Case{R"({"status":404})", image(404, "application/octet-stream", "")},
           Case{R"({"status":403,"mime":"text/plain"})", image(403, "text/plain", "")},
           Case{"null", image(200, "application/octet-stream", "")},
           Case{"[1,2]", image(200, "application/octet-stream", "")},
           Case{R"("status")", image(200, "application/octet-stream", "")},
           // Only a non-negative whole number is a status; its low 16 bits count.
           Case{R"({"status":"404"})", image(200, "application/octet-stream", "")},
           Case{R"({"status":-1})", image(200, "application/octet-stream", "")},
           Case{R"({"status":404.0})", image(200, "application/octet-stream", "")},
           Case{R"({"status":65736})", image(200, "application/octet-stream", "")},
           Case{R"({"status":100})", image(100, "application/octet-stream", "")},
           Case{R"({"status":599})", image(599, "application/octet-stream", "")},
           // No answer can carry these statuses.
           Case{R"({"status":1000,"data":"aGk="})", SchemeResponse::empty(503)},
           Case{R"({"status":99})", SchemeResponse::empty(503)},
           Case{R"({"status":600})", SchemeResponse::empty(503)},
           Case{R"({"status":65536})", SchemeResponse::empty(503)},
           // Data that is not strict Base64 gives an empty body, not a failure.
           Case{R"({"status":200,"mime":"image/png","data":"aGk"})", image(200, "image/png", "")},
           Case{R"({"status":200,"mime":"image/png","data":"a Gk="})", image(200, "image/png", "")},
           Case{R"({"status":200,"mime":"image/png","data":"!!!!"})", image(200, "image/png", "")},
           Case{R"({"status":200,"mime":"image/png","data":null})", image(200, "image/png", "")},
           Case{R"({"status":200,"mime":"image/png","data":""})", image(200, "image/png", "")},
           // A type the header cannot carry falls back.
           Case{R"({"mime":"image/png\r\nSet-Cookie: a=b","data":"aGk="})",
                image(200, "application/octet-stream", "hi")},
           Case{R"({"mime":"image/p\u00e9g"})", image(200, "application/octet-stream", "")},
           Case{R"({"mime":"image/png\t"})", image(200, "application/octet-stream", "")},
           Case{R"({"mime":"image/png\u007f"})", image(200, "application/octet-stream", "")},
           Case{R"({"mime":7})", image(200, "application/octet-stream", "")},
           Case{R"({"mime":"image/svg+xml; charset=utf-8"})", image(200, "image/svg+xml; charset=utf-8", "")},
       }) {
    EXPECT_EQ(engine_asset_response(boost::json::parse(c.reply)), c.response) << c.reply;
  }
}

// Unlike the answers built by image(), this one has no Cache-Control and no Content-Type.
TEST(EngineAsset, AFailedCallIsAnEmpty503WithoutHeaders) {
  EXPECT_EQ(engine_asset_failure(), (SchemeResponse{503, {}, {}}));
}

}  // namespace
}  // namespace brackmoor::shell
