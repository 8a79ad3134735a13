#include "shell/pages/host_arguments.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "shell/pages/tests/support/node_script.h"

namespace brackmoor::shell {
namespace {

boost::json::value parse(std::string_view text) { return boost::json::parse(text); }

// An empty text is still a text and is kept as the label; a missing or non-text "window", or
// arguments that are no object, give "main".
TEST(HostArguments, TheWindowIsMainUnlessNamedByText) {
  EXPECT_EQ(host_window_label(parse(R"({"window":"pet-a"})")), "pet-a");
  EXPECT_EQ(host_window_label(parse(R"({"window":""})")), "");
  EXPECT_EQ(host_window_label(parse(R"({"window":7})")), "main");
  EXPECT_EQ(host_window_label(parse(R"({})")), "main");
  EXPECT_EQ(host_window_label(parse(R"(["window","pet-a"])")), "main");
  EXPECT_EQ(host_window_label(parse("null")), "main");
}

// White space is trimmed first and the ";" after it, with no second trim: " 1+1 ;;" becomes "1+1
// ;;" and then "1+1 ", which leaves the space before the bracket. The ";" must go because the
// script is placed inside await (...), where it would be a syntax error.
TEST(EvalWrapper, ByteExactAroundTheTrimmedScript) {
  EXPECT_EQ(eval_wrapper(" 1+1 ;;", 7),
            "(async()=>{try{const value=await (1+1 );"
            "await window.__BRACKMOOR_IPC__.invoke('desktop_eval_result',{id:7,value:value??null});"
            "}catch(e){await window.__BRACKMOOR_IPC__.invoke('desktop_eval_result',"
            "{id:7,error:String(e.message||e)});}})()");
  // Unicode white space goes at both ends, then every trailing ";"; inner ones stay.
  EXPECT_TRUE(eval_wrapper("\u00a0\n\tf(); g();\u3000", 0).starts_with("(async()=>{try{const value=await (f(); g());"));
  EXPECT_TRUE(eval_wrapper(";;", 18446744073709551615u).starts_with("(async()=>{try{const value=await ();"));
  // The largest unsigned 64-bit number must appear digit for digit, so the id may pass through
  // neither a signed nor a floating-point type.
  EXPECT_NE(eval_wrapper("x", 18446744073709551615u).find("{id:18446744073709551615,value:"), std::string::npos);
}

// The script is checked before the id: the bare text "1+1" has neither and is answered with the
// script's error.
TEST(EvalWrapper, ArgumentsNeedATextScriptAndAWholeEvaluationId) {
  struct Case {
    std::string_view args;
    std::string_view error;
  };
  for (const Case& c : {Case{R"({"evaluation":1})", kMissingScriptText},
                        Case{R"({"script":null,"evaluation":1})", kMissingScriptText},
                        Case{R"({"script":["1"],"evaluation":1})", kMissingScriptText},
                        Case{R"("1+1")", kMissingScriptText},
                        Case{R"({"script":"1"})", kMissingEvaluationText},
                        Case{R"({"script":"1","evaluation":-1})", kMissingEvaluationText},
                        Case{R"({"script":"1","evaluation":2.5})", kMissingEvaluationText},
                        Case{R"({"script":"1","evaluation":"3"})", kMissingEvaluationText}}) {
    const auto wrapper = eval_wrapper_for(parse(c.args));
    // Stops the test before error() would be read from a result that holds a wrapper.
    ASSERT_FALSE(wrapper) << c.args;
    EXPECT_EQ(wrapper.error(), c.error) << c.args;
  }
  EXPECT_EQ(eval_wrapper_for(parse(R"({"script":" 1+1 ;;","evaluation":7,"window":"main"})")),
            eval_wrapper(" 1+1 ;;", 7));
}

// The wrapper as a page runs it: every evaluation reports its value or its
// error through the page bridge.
TEST(EvalWrapper, APageReportsValuesAndErrorsWithTheirIds) {
  struct Case {
    std::string_view script;
    std::uint64_t id;
  };
  const Case cases[] = {{" 1+1 ;;", 7},
                        {"undefined", 8},
                        {"Promise.resolve({a:[1,'b']})", 9},
                        {"(()=>{throw new Error('boom')})()", 10},
                        {"Promise.reject('plain')", 11},
                        {"document.title", 12}};
  // The wrapper calls window.__BRACKMOOR_IPC__, so window is made the global object and invoke
  // records its calls instead of sending them.
  std::string program =
      "globalThis.window = globalThis;\n"
      "const calls = [];\n"
      "window.__BRACKMOOR_IPC__ = {invoke: async (name, args) => { calls.push([name, args]); }};\n"
      "(async () => {\n";
  for (const Case& c : cases) {
    // (0, eval) runs the text in the global scope, as a page would, and not inside this function.
    // Awaiting each one keeps the recorded calls in the order of the cases.
    program += "  await (0, eval)(" + testing::js_string(eval_wrapper(c.script, c.id)) + ");\n";
  }
  program += "  console.log(JSON.stringify(calls));\n})();\n";
  EXPECT_EQ(testing::run_node(program),
            R"([["desktop_eval_result",{"id":7,"value":2}],)"
            R"(["desktop_eval_result",{"id":8,"value":null}],)"
            R"(["desktop_eval_result",{"id":9,"value":{"a":[1,"b"]}}],)"
            R"(["desktop_eval_result",{"id":10,"error":"boom"}],)"
            R"(["desktop_eval_result",{"id":11,"error":"plain"}],)"
            R"(["desktop_eval_result",{"id":12,"error":"document is not defined"}]])"
            "\n");
}

TEST(ExternalLinks, OnlyWebMailAndPhoneAddressesLeave) {
  struct Case {
    std::string_view url;
    std::optional<std::string_view> target;
  };
  for (const Case& c : {
           Case{"https://example.com/a?b#c", "https://example.com/a?b#c"},
           Case{"HTTPS://X", "https://x/"},
           Case{"http://localhost:8080/", "http://localhost:8080/"},
           Case{"mailto:", "mailto:"},
           Case{"mailto:someone@example.com", "mailto:someone@example.com"},
           Case{"tel:+441234", "tel:+441234"},
           Case{"TEL:1", "tel:1"},
           Case{"file:///etc/passwd", std::nullopt},
           Case{"javascript:alert(1)", std::nullopt},
           Case{"data:text/html,hi", std::nullopt},
           Case{"x-custom:thing", std::nullopt},
           Case{"brackmoor://localhost/index.html", std::nullopt},
           Case{"ftp://example.com/", std::nullopt},
           Case{"smb://server/share", std::nullopt},
           Case{"example.com", std::nullopt},
           Case{"//example.com/", std::nullopt},
           Case{"http://", std::nullopt},
           Case{"", std::nullopt},
       }) {
    const std::optional<std::string> target = external_link_target(c.url);
    EXPECT_EQ(target ? std::optional<std::string_view>(*target) : std::nullopt, c.target) << c.url;
  }
}

// Two errors are kept apart: no text under "url", or a text that external_link_target refuses.
// "example.com" has no scheme at all and still gets the second.
TEST(ExternalLinks, OpenExternalNeedsATextUrlOfAnAllowedScheme) {
  EXPECT_EQ(open_external_target(parse(R"({"url":"HTTPS://X"})")), "https://x/");
  EXPECT_EQ(open_external_target(parse(R"({})")).error(), kMissingUrlText);
  EXPECT_EQ(open_external_target(parse(R"({"url":null})")).error(), kMissingUrlText);
  EXPECT_EQ(open_external_target(parse(R"("https://x/")")).error(), kMissingUrlText);
  EXPECT_EQ(open_external_target(parse(R"({"url":"file:///etc"})")).error(), kUnsupportedUrlSchemeText);
  EXPECT_EQ(open_external_target(parse(R"({"url":"example.com"})")).error(), kUnsupportedUrlSchemeText);
}

}  // namespace
}  // namespace brackmoor::shell
