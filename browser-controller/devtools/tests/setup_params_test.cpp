/*
 * Pins the JSON of the download-deny and fetch-enable parameters to exact text, so a changed key,
 * value or key order fails the test.
 */
#include "browser-controller/devtools/setup_params.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

namespace brackmoor::browser {
namespace {

TEST(SetupParams, AreTheExactBytes) {
  EXPECT_EQ(boost::json::serialize(boost::json::value(download_deny_params())), R"({"behavior":"deny"})");
  EXPECT_EQ(boost::json::serialize(boost::json::value(fetch_enable_params())),
            R"({"patterns":[{"urlPattern":"*","requestStage":"Request"}],"handleAuthRequests":true})");
}

}  // namespace
}  // namespace brackmoor::browser
