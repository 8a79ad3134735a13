/*
 * Sends requests straight into the router and compares status, headers and body with exact
 * expected text. Each test first sets the principal and the values the backend is to hand out,
 * then makes its requests. The backend also logs its calls, and the tests read that log to show
 * which checks refuse a request before the backend is asked, and what arguments get through. The
 * log grows over a whole test, so an index into it depends on the requests made before.
 */
#include "common/async/tests/support/async_test_support.h"
#include "remote/routes/remote_router.h"
#include "remote/routes/tests/support/route_fixture.h"

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

namespace brackmoor::remote {
namespace {

using testing::header_of;
using testing::summary;

// Joins the runner that drives coroutines with the fixture that holds the router, the principal
// and the backend.
class ReadRoutesTest : public common::async::testing::AsyncTest, public testing::RouteFixture {
 protected:
  // Takes the path still percent-encoded and the query without its "?". The request is a local,
  // which is enough because run returns only once the reply is there.
  RemoteReply get(std::string path, std::optional<std::string> query = std::nullopt) {
    RemoteRequest req = request("GET", std::move(path), std::move(query));
    return run(router->handle(req));
  }
};

// The complete header text of a JSON reply; comparing against it also proves that no other header
// was added.
constexpr std::string_view kJsonHeaders = "content-type: application/json";

/// The reply's headers, one "name: value" a line.
std::string headers_text(const RemoteReply& reply) {
  // Keeps the reply's order and ends without a line feed, so an equality check covers the number,
  // order and spelling of the headers.
  std::string text;
  for (const auto& header : reply.headers) {
    if (!text.empty()) text += '\n';
    text += header.name + ": " + header.value;
  }
  return text;
}

TEST_F(ReadRoutesTest, CapabilitiesAnswerTheFixedRecordWithTheContentTypeOnly) {
  const RemoteReply reply = get("/api/v1/capabilities");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(headers_text(reply), kJsonHeaders);
  // Compared as text and not as parsed JSON, so the order of the keys is fixed as well.
  EXPECT_EQ(reply.body,
            R"({"api_version":"v1","operations":["GET /api/v1/capabilities","GET /api/v1/status",)"
            R"("GET /api/v1/projects","GET /api/v1/models","GET /api/v1/projects/{project}/chats",)"
            R"("POST /api/v1/chats","GET /api/v1/chats/{chat}","POST /api/v1/chats/{chat}/messages",)"
            R"("POST /api/v1/chats/{chat}/steer","POST /api/v1/chats/{chat}/stop","GET /api/v1/usage",)"
            R"("POST /api/v1/pair","GET /api/v1/pet","GET /api/v1/pet/sprite"],"events":false,)"
            R"("max_page_size":100,"max_request_body_bytes":65536,"max_response_body_bytes":3145728,)"
            R"("max_connections":64,"assignment_limits":{"supported":[],"unsupported":["max_spend_usd"]}})");
  // The record is answered without asking the backend.
  EXPECT_TRUE(backend->calls().empty());
}

TEST_F(ReadRoutesTest, StatusListsScopesInTheirOrderAndPassesTheBackendsValuesOn) {
  // Granted with chats first, while the replies below list projects first: the order is the
  // reply's own and not that of the grant.
  principal = testing::phone_principal({Scope::ChatsRead, Scope::ProjectsRead});
  struct Case {
    std::string backend_status;
    std::string reply;
  };
  // A palette passes through as an object or as a string, an unknown key such as "extra" is left
  // out, and a missing value becomes null. A status that is no object at all, like the array,
  // still gives a full reply with both values null.
  const std::vector<Case> cases = {
      {R"({"app_version":"1.4.2","palette":{"accent":"#aa3355","dark":true}})",
       R"({"available":true,"privacy_locked":false,"scopes":["projects:read","chats:read"],)"
       R"("app_version":"1.4.2","palette":{"accent":"#aa3355","dark":true}})"},
      {R"({"palette":"brackmoor","extra":1})",
       R"({"available":true,"privacy_locked":false,"scopes":["projects:read","chats:read"],)"
       R"("app_version":null,"palette":"brackmoor"})"},
      {R"([1,2])", R"({"available":true,"privacy_locked":false,"scopes":["projects:read","chats:read"],)"
                   R"("app_version":null,"palette":null})"},
  };
  for (const Case& c : cases) {
    backend->status = boost::json::parse(c.backend_status);
    const RemoteReply reply = get("/api/v1/status");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.reply) << c.backend_status;
    EXPECT_EQ(headers_text(reply), kJsonHeaders);
  }

  // Comes after the table, whose cases expect "available" to be true. The route still answers, and
  // only the flag changes.
  state->server_token.cancel();
  EXPECT_TRUE(get("/api/v1/status").body.starts_with(R"({"available":false,)"));
}

// Without the context there is no principal to judge by, so the reply is 401. The empty call log
// shows that not even the chat lookup ran first.
TEST_F(ReadRoutesTest, ARouteWithoutTheGuardsContextAsksForAuthentication) {
  for (const char* path : {"/api/v1/status", "/api/v1/projects", "/api/v1/chats/C", "/api/v1/pet/sprite"}) {
    RemoteRequest req = request("GET", path);
    req.context.reset();
    const RemoteReply reply = run(router->handle(req));
    EXPECT_EQ(reply.status, 401) << path;
    EXPECT_EQ(reply.body, R"({"error":"authentication_required"})") << path;
  }
  EXPECT_TRUE(backend->calls().empty());
}

TEST_F(ReadRoutesTest, ModelsKeepTheFirst256AndStayInsideTheCallersProjects) {
  std::vector<ModelRecord> offered;
  // Numbered from 0, so the 256 that are kept end with "model-255".
  for (int i = 0; i < 300; ++i) offered.push_back({"model-" + std::to_string(i), "Model", {"low"}});
  backend->models = offered;

  const RemoteReply all = get("/api/v1/models");
  ASSERT_EQ(all.status, 200);
  const auto listed = boost::json::parse(all.body).as_array();
  ASSERT_EQ(listed.size(), 256u);
  EXPECT_EQ(listed.back().at("reference").as_string(), "model-255");

  EXPECT_EQ(get("/api/v1/models", "project_id=P").status, 200);
  const RemoteReply foreign = get("/api/v1/models", "project_id=Q");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, R"({"error":"project_scope_required"})");
  // An unknown parameter name is an error and is not ignored, so a misspelt filter cannot widen
  // the answer to every model. The reply is plain text, unlike the JSON errors.
  const RemoteReply unreadable = get("/api/v1/models", "project=P");
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_TRUE(unreadable.body.starts_with("Failed to deserialize query string")) << unreadable.body;
  EXPECT_EQ(header_of(unreadable, "content-type"), "text/plain; charset=utf-8");

  const auto calls = backend->calls();
  // Two of the four requests got through: the unfiltered one, logged as "(none)", and the one for
  // P. The foreign project and the unreadable query were refused earlier.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"(none)"});
  EXPECT_EQ(calls[1].args, std::vector<std::string>{"P"});
}

// The listing keeps the backend's order, R before P, although the principal names P first.
TEST_F(ReadRoutesTest, ProjectsAndUsageShowOnlyTheCallersProjects) {
  principal = testing::phone_principal({Scope::ProjectsRead, Scope::UsageRead}, {"P", "R"});
  std::vector<ProjectSummary> projects = {{"Q", "Foreign", std::nullopt}, {"R", "Second", std::nullopt}};
  projects.push_back({"P", "First", std::nullopt});
  backend->projects = projects;
  EXPECT_EQ(get("/api/v1/projects").body,
            R"([{"id":"R","name":"Second","revision":null},{"id":"P","name":"First","revision":null}])");

  std::vector<ProjectSummary> many;
  // Odd numbers belong to P, which makes 600 of the 1,200.
  for (int i = 0; i < 1'200; ++i) many.push_back({i % 2 ? "P" : "Q", "n" + std::to_string(i), std::nullopt});
  backend->projects = many;
  const auto kept = boost::json::parse(get("/api/v1/projects").body).as_array();
  // Shows that the filter runs before the limit of a thousand: cutting first would have left only
  // 500.
  ASSERT_EQ(kept.size(), 600u);

  UsageSummary usage{"2026-03-01T09:30:00+00:00",
                     {{"Q", 5, 6, std::nullopt, std::nullopt}, {"P", 1, 2, std::nullopt, std::nullopt}}};
  // The foreign project's usage is dropped as a whole, and the missing costs of the other are sent
  // as null.
  backend->usage = usage;
  EXPECT_EQ(get("/api/v1/usage").body,
            R"({"refreshed_at":"2026-03-01T09:30:00+00:00","projects":[{"project_id":"P","reported_tokens":1,)"
            R"("estimated_tokens":2,"reported_cost_micros":null,"estimated_cost_micros":null}]})");
}

TEST_F(ReadRoutesTest, TheProjectListStopsAtAThousand) {
  std::vector<ProjectSummary> many;
  for (int i = 0; i < 1'001; ++i) many.push_back({"P", std::to_string(i), std::nullopt});
  backend->projects = many;
  const auto kept = boost::json::parse(get("/api/v1/projects").body).as_array();
  ASSERT_EQ(kept.size(), 1'000u);
  // Names start at "0", so the thousandth is "999" and the one cut off is "1000".
  EXPECT_EQ(kept.back().at("name").as_string(), "999");
}

// Follows next_cursor the way a client does. With 120 chats and a limit of 50 the cursors are
// "50", "100" and then none, and the last page holds the remaining 20.
TEST_F(ReadRoutesTest, AChatListIsPagedByTheCursorItHandsOut) {
  std::vector<ChatSummary> chats;
  for (int i = 0; i < 120; ++i) chats.push_back(summary("chat-" + std::to_string(i)));
  backend->project_chats = chats;

  std::optional<std::string> cursor;
  std::vector<std::optional<std::string>> cursors;
  std::vector<std::size_t> sizes;
  // The bound of five pages ends the loop even if the route kept handing out cursors.
  do {
    std::string query = "limit=50";
    if (cursor) query += "&cursor=" + *cursor;
    const RemoteReply reply = get("/api/v1/projects/P/chats", query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto page = boost::json::parse(reply.body).as_object();
    sizes.push_back(page.at("items").as_array().size());
    const auto& next = page.at("next_cursor");
    cursor = next.is_null() ? std::nullopt : std::optional<std::string>(std::string(next.as_string()));
    cursors.push_back(cursor);
  } while (cursor && cursors.size() < 5);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  EXPECT_EQ(cursors, (std::vector<std::optional<std::string>>{"50", "100", std::nullopt}));

  // No query: 50 from the start.
  EXPECT_EQ(get("/api/v1/projects/P/chats").status, 200);
  // Without a query the backend gets no cursor and the default limit of 50.
  EXPECT_EQ(backend->calls().back().args, (std::vector<std::string>{"P", "(none)", "50"}));
}

// Tells apart what the route refuses itself (400) and what the backend decides. The cursor "-1" is
// short enough for the route, so it is passed on and comes back as a 404.
TEST_F(ReadRoutesTest, PageRulesRefuseBeforeTheBackendIsAsked) {
  backend->project_chats = std::vector<ChatSummary>{summary("C")};
  // Exactly the longest cursor allowed; one more byte makes it invalid.
  const std::string zeros512(512, '0');
  struct Case {
    std::string query;
    std::uint16_t status;
    std::string body_start;
  };
  // With both values wrong the page size is reported, so it is checked before the cursor. A
  // repeated or unknown parameter and a limit that is no number fail earlier still, while the
  // query is being read.
  const std::vector<Case> cases = {
      {"cursor=" + zeros512, 200, R"({"items":[{"id":"C")"},
      {"cursor=" + zeros512 + "0", 400, R"({"error":"invalid_cursor"})"},
      {"limit=0", 400, R"({"error":"invalid_page_size"})"},
      {"limit=101", 400, R"({"error":"invalid_page_size"})"},
      {"limit=0&cursor=" + zeros512 + "0", 400, R"({"error":"invalid_page_size"})"},
      {"limit=100", 200, R"({"items":)"},
      {"cursor=-1", 404, R"({"error":"not_found"})"},
      {"page=2", 400, "Failed to deserialize query string"},
      {"limit=5&limit=6", 400, "Failed to deserialize query string"},
      {"limit=abc", 400, "Failed to deserialize query string"},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, because the count carries on from the cases before.
    const std::size_t before = backend->count("list_project_chats");
    const RemoteReply reply = get("/api/v1/projects/P/chats", c.query);
    EXPECT_EQ(reply.status, c.status) << c.query;
    EXPECT_TRUE(reply.body.starts_with(c.body_start)) << c.query << ": " << reply.body;
    const bool asked = backend->count("list_project_chats") > before;
    EXPECT_EQ(asked, c.status != 400) << c.query;
  }
  // The long cursor reached the backend unchanged, beside the default limit.
  EXPECT_EQ(backend->calls().front().args, (std::vector<std::string>{"P", zeros512, "50"}));

  // The query is read before the project is checked.
  EXPECT_TRUE(get("/api/v1/projects/Q/chats", "page=2").body.starts_with("Failed to deserialize"));
  // With a readable query the same foreign project is refused for its scope.
  EXPECT_EQ(get("/api/v1/projects/Q/chats").body, R"({"error":"project_scope_required"})");
}

// The caller did nothing wrong here, so a bad page is a 502. One bad chat fails the whole page; it
// is not filtered out of the list.
TEST_F(ReadRoutesTest, APageTheCallerMayNotReceiveIsABackendScopeViolation) {
  const auto page_of = [](std::vector<ChatSummary> items, std::optional<std::string> next = std::nullopt) {
    return ChatPage{std::move(items), std::move(next)};
  };
  struct Case {
    std::string name;
    ChatPage page;
    bool passes;
  };
  // Every item is acceptable by itself, so only the count can fail the page.
  std::vector<ChatSummary> hundred_and_one(101, summary("C"));
  // Limits are tested on both sides: a title of 160 bytes passes and one of 161 does not. The
  // literal with U+0085 is split because the "b" would otherwise be read as another digit of the
  // hex escape.
  const std::vector<Case> cases = {
      {"title of 160 bytes", page_of({summary("C", "P", std::string(160, 't'))}), true},
      {"empty page", page_of({}, "7"), true},
      {"title of 161 bytes", page_of({summary("C", "P", std::string(161, 't'))}), false},
      {"line feed in title", page_of({summary("C", "P", "a\nb")}), false},
      {"U+0085 in title",
       page_of({summary("C", "P",
                        "a\xC2\x85"
                        "b")}),
       false},
      {"DEL in title", page_of({summary("C", "P", "a\x7F")}), false},
      {"chat of another project", page_of({summary("C"), summary("D", "Q")}), false},
      {"empty chat id", page_of({summary("")}), false},
      {"chat id of 257 bytes", page_of({summary(std::string(257, 'c'))}), false},
      {"101 items", page_of(hundred_and_one), false},
      {"next cursor of 513 bytes", page_of({summary("C")}, std::string(513, '1')), false},
  };
  for (const Case& c : cases) {
    // Replaces the page for this case alone; the request stays the same throughout.
    backend->fixed_page = c.page;
    const RemoteReply reply = get("/api/v1/projects/P/chats");
    EXPECT_EQ(reply.status, c.passes ? 200 : 502) << c.name;
    if (!c.passes) {
      EXPECT_EQ(reply.body, R"({"error":"backend_scope_violation"})") << c.name;
    }
  }
}

// Chat F exists in project Q and "missing" exists nowhere, yet both give the same 404, so a caller
// cannot learn which foreign chats exist.
TEST_F(ReadRoutesTest, AChatOutsideTheCallersProjectsReadsAsMissing) {
  backend->chat_projects = {{"C", "P"}, {"F", "Q"}};
  backend->detail = ChatDetail{summary("C"), {{"m1", MessageRole::User, "Hello"}}, "50"};
  const RemoteReply found = get("/api/v1/chats/C", "limit=50");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, R"({"chat":{"id":"C","project_id":"P","title":"Remote","status":"idle","revision":null},)"
                        R"("messages":[{"id":"m1","role":"user","content":"Hello"}],"next_cursor":"50"})");

  for (const char* chat : {"F", "missing"}) {
    const RemoteReply reply = get(std::string("/api/v1/chats/") + chat, "limit=0");
    EXPECT_EQ(reply.status, 404) << chat;  // the lookup comes before the page rules
    EXPECT_EQ(reply.body, R"({"error":"not_found"})");
  }
  // For a chat the caller may see, the same limit is now judged and refused.
  EXPECT_EQ(get("/api/v1/chats/C", "limit=0").body, R"({"error":"invalid_page_size"})");
  // Only the first request read the detail; all the later ones ended before it.
  EXPECT_EQ(backend->count("read_chat_detail"), 1u);
  // Index 1, because the first request makes two calls and the lookup of the chat's project comes
  // first.
  EXPECT_EQ(backend->calls()[1].args, (std::vector<std::string>{"C", "(none)", "50"}));
}

// The detail is held to the same rules as a listing, and each message to its own size, id and NUL
// rules besides.
TEST_F(ReadRoutesTest, ADetailTheCallerMayNotReceiveIsABackendScopeViolation) {
  backend->chat_projects = {{"C", "P"}};
  const auto detail_with = [](std::string content, ChatSummary chat = summary("C")) {
    return ChatDetail{std::move(chat), {{"m1", MessageRole::Assistant, std::move(content)}}, std::nullopt};
  };
  struct Case {
    std::string name;
    ChatDetail detail;
    bool passes;
  };
  ChatDetail cursor_too_long = detail_with("hi");
  // One byte over the cursor limit of 512.
  cursor_too_long.next_cursor = std::string(513, '9');
  ChatDetail unnamed_message = detail_with("hi");
  unnamed_message.messages[0].id.clear();
  // The NUL case passes its length of 3, since the string would otherwise end at the "a". The two
  // long messages sit on either side of the limit of 49,152 bytes.
  const std::vector<Case> cases = {
      {"message of 49,152 bytes", detail_with(std::string(49'152, 'x')), true},
      {"message of 49,153 bytes", detail_with(std::string(49'153, 'x')), false},
      {"NUL in a message", detail_with(std::string("a\0b", 3)), false},
      {"chat of another project", detail_with("hi", summary("C", "Q")), false},
      {"title with a tab", detail_with("hi", summary("C", "P", "a\tb")), false},
      {"next cursor of 513 bytes", cursor_too_long, false},
      {"message without id", unnamed_message, false},
  };
  for (const Case& c : cases) {
    backend->detail = c.detail;
    const RemoteReply reply = get("/api/v1/chats/C");
    EXPECT_EQ(reply.status, c.passes ? 200 : 502) << c.name;
  }
}

TEST_F(ReadRoutesTest, PetAndItsSpriteSheet) {
  PetView view;
  view.enabled = true;
  view.id = "owl";
  view.display_name = "Owl";
  view.sprite_revision = "owl";
  view.sprite = SpriteFormat::Png;
  backend->pet = view;
  // The version number, the bubbles and the mood were not set above and show their defaults.
  EXPECT_EQ(get("/api/v1/pet").body,
            R"({"enabled":true,"id":"owl","display_name":"Owl","sprite_version_number":2,"sprite_revision":"owl",)"
            R"("bubbles":[],"mood":"calm","sprite":"png"})");

  // The eight signature bytes, followed by the start of a chunk. The check reads only the
  // signature, so no real image is needed.
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "IHDR";
  // The explicit length keeps the three NUL bytes of the size field, so that what is appended
  // starts at byte 8, where the check looks for "WEBP".
  const std::string riff_size("RIFF\x10\0\0\0", 8);
  const std::string webp = riff_size + "WEBPVP8 ";
  const std::string riff_without_webp = riff_size + "AVI LIST";
  std::string big_png = png;
  // Grows the image to exactly the size limit and leaves the signature in front intact.
  big_png.resize(8'388'608, 'x');
  struct Case {
    std::string name;
    std::optional<PetSprite> sprite;
    std::uint16_t status;
    std::string content_type;
  };
  // Both RIFF files share their first eight bytes, so only the form name at byte 8 separates them.
  // The signature must also match the format the backend names: JPEG bytes told as PNG are
  // refused.
  const std::vector<Case> cases = {
      {"png", PetSprite{SpriteFormat::Png, png}, 200, "image/png"},
      {"webp", PetSprite{SpriteFormat::Webp, webp}, 200, "image/webp"},
      {"jpeg", PetSprite{SpriteFormat::Jpeg, "\xFF\xD8\xFF\xE0rest"}, 200, "image/jpeg"},
      {"png of 8,388,608 bytes", PetSprite{SpriteFormat::Png, big_png}, 200, "image/png"},
      {"png of 8,388,609 bytes", PetSprite{SpriteFormat::Png, big_png + "x"}, 502, ""},
      {"RIFF without WEBP", PetSprite{SpriteFormat::Webp, riff_without_webp}, 502, ""},
      {"short png signature", PetSprite{SpriteFormat::Png, png.substr(0, 7)}, 502, ""},
      {"jpeg told as png", PetSprite{SpriteFormat::Png, "\xFF\xD8\xFF\xE0"}, 502, ""},
      {"empty", PetSprite{SpriteFormat::Jpeg, ""}, 502, ""},
      {"no pet", std::nullopt, 404, ""},
  };
  for (const Case& c : cases) {
    backend->sprite = c.sprite;
    const RemoteReply reply = get("/api/v1/pet/sprite");
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (c.status == 200) {
      // Only cases with status 200 come here, and those all have a sprite to dereference.
      EXPECT_EQ(reply.body, c.sprite->bytes) << c.name;
      EXPECT_EQ(headers_text(reply),
                "content-type: " + c.content_type + "\ncache-control: no-store\nx-content-type-options: nosniff")
          << c.name;
    } else {
      // No sprite at all is a plain 404, while one that fails the check is a 502 that blames the
      // backend.
      EXPECT_EQ(reply.body, c.status == 404 ? R"({"error":"not_found"})" : R"({"error":"invalid_backend_response"})")
          << c.name;
    }
  }
}

// The backend is asked for the path as it was requested, leading slash included, and the bare "/"
// is a file like the others.
TEST_F(ReadRoutesTest, InterfaceFilesAreLookedUpByTheWholePath) {
  backend->assets = {{"/", {"text/html; charset=utf-8", "<html></html>"}},
                     {"/assets/quen.js", {"text/javascript", "let a = 1;"}}};
  const RemoteReply page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html></html>");
  // The content type is the one stored with the file; the other headers are added by the route.
  EXPECT_EQ(headers_text(page),
            "content-type: text/html; charset=utf-8\ncache-control: no-store\nx-content-type-options: nosniff\n"
            "content-security-policy: default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' blob: data:; font-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; "
            "base-uri 'none'; form-action 'self'");
  // The query takes no part in the lookup, so a version suffix still finds the file.
  EXPECT_EQ(get("/assets/quen.js", "v=2").body, "let a = 1;");

  // A missing file, "/assets/" with no name after it among them, is the empty 404.
  for (const std::string path : {"/assets/missing.js", "/assets/"}) {
    const RemoteReply missing = get(path);
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_TRUE(missing.body.empty()) << path;
    EXPECT_TRUE(missing.headers.empty()) << path;
    // The path went to the backend even for "/assets/", so the 404 comes from its lookup and not
    // from the router.
    EXPECT_EQ(backend->calls().back().args, std::vector<std::string>{path});
  }
}

TEST_F(ReadRoutesTest, TheRouterMatchesMethodAndPathAndDecodesItsValues) {
  backend->chat_projects = {{"C x/1", "P"}};
  backend->detail = ChatDetail{summary("C x/1"), {}, std::nullopt};
  // The path is split before it is decoded: the encoded slash stays inside the one value, "C x/1",
  // and does not start a new segment.
  EXPECT_EQ(get("/api/v1/chats/C%20x%2F1").status, 200);
  EXPECT_EQ(backend->calls().front().args, std::vector<std::string>{"C x/1"});

  // %FF decodes to a byte that is never valid in UTF-8, so the value is refused as unreadable and
  // not looked up.
  const RemoteReply bad = get("/api/v1/chats/%FF");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(header_of(bad, "content-type"), "text/plain; charset=utf-8");

  struct Case {
    std::string method;
    std::string path;
  };
  // A known path with another method is a 404 here and not a 405. An empty segment does not count
  // as a value, and "statusx" shows that a route must match to its end. Posting to an asset path
  // gives the JSON error, unlike the empty 404 of a file that does not exist.
  const std::vector<Case> unknown = {
      {"PUT", "/api/v1/chats"},        {"GET", "/api/v1/chats"},     {"GET", "/api/v1/chats/"},
      {"POST", "/api/v1/chats//stop"}, {"GET", "/api/v1/chats/C/x"}, {"GET", "/api/v1/statusx"},
      {"GET", "/api/v2/status"},       {"POST", "/assets/app.js"},
  };
  for (const Case& c : unknown) {
    RemoteRequest req = request(c.method, c.path);
    const RemoteReply reply = run(router->handle(req));
    EXPECT_EQ(reply.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(reply.body, R"({"error":"not_found"})") << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace brackmoor::remote
