/*
 * Checks the way from a page's address to the bytes of a front-end file. request_path cuts the
 * path out of the URI, frontend_relative_path decodes it and refuses what is no plain name below
 * the folder, and frontend_content_type picks the type; these are tested as pure text functions.
 * The fixture then runs frontend_response on a real folder with links, where a refusal and a
 * missing file both end as an empty 404.
 */
#include "shell/pages/frontend_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/os/tests/temp_dir.h"

namespace brackmoor::shell {
namespace {

namespace fs = std::filesystem;
using common::os::testing::TempDir;
using common::os::testing::write_plain;

// Percent escapes stay as they are here, so a "%2F" is not yet a separator; the decoding belongs
// to frontend_relative_path. An address without a path gives "/".
TEST(FrontendPaths, RequestPathDropsSchemeHostQueryAndFragment) {
  struct Case {
    std::string_view uri;
    std::string_view path;
  };
  for (const Case& c : {Case{"brackmoor://localhost/index.html?x=1", "/index.html"},
                        Case{"brackmoor://localhost/src/pet.html#top", "/src/pet.html"},
                        Case{"brackmoor://localhost", "/"},
                        Case{"brackmoor://localhost?x=1", "/"},
                        Case{"brackmoor://localhost/a%2F..%2Fx", "/a%2F..%2Fx"},
                        Case{"/plain/path?q", "/plain/path"}}) {
    EXPECT_EQ(request_path(c.uri), c.path) << c.uri;
  }
}

// std::nullopt means refused, while "" is a valid result that names the folder itself.
TEST(FrontendPaths, OnlyOrdinaryNamesBelowTheFolder) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> relative;
  };
  // Escapes are decoded and "\" turned into "/" before the parts are judged, so "/a%2F..%2Fx" is
  // refused for its "..". Position matters too: "." is dropped after a first name but refused as
  // the first part, and "c:x" passes below "a" but not at the front. A "%" that starts no escape
  // stays, as in "50%"; a zero byte or bytes that are not UTF-8 are refused.
  for (const Case& c : {
           Case{"/index.html", "index.html"},
           Case{"///index.html", "index.html"},
           Case{"/a//b.css", "a/b.css"},
           Case{"/a/./b.css", "a/b.css"},
           Case{"/a/.", "a"},
           Case{"/a%2Fb.css", "a/b.css"},
           Case{"/a\\b.css", "a/b.css"},
           Case{"/%E2%82%AC.css", "\u20AC.css"},
           Case{"/.../x", ".../x"},
           Case{"/a/c:x", "a/c:x"},
           Case{"/50%", "50%"},
           Case{"/", ""},
           Case{"/./b.css", std::nullopt},
           Case{"/.", std::nullopt},
           Case{"/a/../b.css", std::nullopt},
           Case{"/a/%2e%2e/b.css", std::nullopt},
           Case{"/a/%2E%2E", std::nullopt},
           Case{"/a\\..\\b.css", std::nullopt},
           Case{"/a%2F..%2Fx", std::nullopt},
           Case{"/..", std::nullopt},
           Case{"/C:/x", std::nullopt},
           Case{"/c:x", std::nullopt},
           Case{"/\\x", std::nullopt},
           Case{"/\\\\server\\share\\x", std::nullopt},
           Case{"/%5Cx", std::nullopt},
           Case{"/%FF", std::nullopt},
           Case{"/a%00.png", std::nullopt},
       }) {
    const std::optional<std::string> relative = frontend_relative_path(c.path);
    // The view points into relative, which must therefore stay a named local until the comparison
    // is done.
    EXPECT_EQ(relative ? std::optional<std::string_view>(*relative) : std::nullopt, c.relative) << c.path;
  }
}

// The match is case-sensitive and takes the last extension: "a.b.png" is a picture, "app.JS" is
// plain bytes. A name that merely starts with a dot, like ".html", has no extension.
TEST(FrontendPaths, ContentTypeByExactExtension) {
  struct Case {
    std::string_view name;
    std::string_view type;
  };
  for (const Case& c : {Case{"index.html", "text/html"},         Case{"app.js", "text/javascript"},
                        Case{"module.mjs", "text/javascript"},   Case{"site.css", "text/css"},
                        Case{"data.json", "application/json"},   Case{"logo.svg", "image/svg+xml"},
                        Case{"a.b.png", "image/png"},            Case{"photo.webp", "image/webp"},
                        Case{"font.woff2", "font/woff2"},        Case{"app.JS", "application/octet-stream"},
                        Case{"page.htm", "application/octet-stream"}, Case{"a.jpg", "application/octet-stream"},
                        Case{"favicon.ico", "application/octet-stream"}, Case{"notes.txt", "application/octet-stream"},
                        Case{".html", "application/octet-stream"}, Case{"..", "application/octet-stream"},
                        Case{"README", "application/octet-stream"}, Case{"trailing.", "application/octet-stream"}}) {
    EXPECT_EQ(frontend_content_type(c.name), c.type) << c.name;
  }
}

// A front-end folder with a link that stays inside, links that lead out,
// and a secret beside it.
class FrontendFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "src");
    fs::create_directories(root() / "a");
    fs::create_directories(dir_ / "outside");
    write_plain(root() / "index.html", "<p>index</p>");
    write_plain(root() / "src" / "pet.html", "<p>pet</p>");
    write_plain(root() / "a" / "b.css", "b{}");
    write_plain(root() / "module.mjs", "export {}");
    // This is where "/a%2F..%2Fx" would lead if its ".." were followed. As the file exists, the
    // 404 below comes from the refusal and not from a missing file.
    write_plain(root() / "x", "x");
    write_plain(dir_ / "secret.css", "secret");
    write_plain(dir_ / "outside" / "page.html", "outside");
    fs::create_symlink("module.mjs", root() / "alias.txt");
    // Link targets are relative to the folder holding the link, so this one and the next lead out
    // of front/ to files that do exist.
    fs::create_symlink("../secret.css", root() / "leak.css");
    fs::create_symlink("../outside", root() / "elsewhere");
    fs::create_symlink("front", dir_ / "front-link");
  }

  fs::path root() const { return dir_ / "front"; }
  SchemeResponse fetch(std::string_view path) const {
    return frontend_response(root(), "brackmoor://localhost" + std::string(path));
  }

  TempDir dir_;
};

// The type is the one header expected; an extra header would make the comparison fail.
SchemeResponse served(std::string_view type, std::string_view body) {
  return {200, {{"Content-Type", std::string(type)}}, std::string(body)};
}

TEST_F(FrontendFolder, ServesFilesInsideAndNothingElse) {
  struct Case {
    std::string_view path;
    SchemeResponse response;
  };
  // Being the same for a folder, a missing file and a link leading out, the answer does not tell
  // the page which it was.
  const SchemeResponse not_found = SchemeResponse::empty(404);
  for (const Case& c : {
           Case{"/index.html?x=1", served("text/html", "<p>index</p>")},
           Case{"/src/pet.html", served("text/html", "<p>pet</p>")},
           Case{"/a//b.css", served("text/css", "b{}")},
           Case{"/a/./b.css", served("text/css", "b{}")},
           Case{"/x", served("application/octet-stream", "x")},
           // A link inside is served with its target's type.
           Case{"/alias.txt", served("text/javascript", "export {}")},
           Case{"/", not_found},
           Case{"", not_found},
           Case{"/a", not_found},
           Case{"/missing.html", not_found},
           Case{"/./b.css", not_found},
           Case{"/src/../index.html", not_found},
           Case{"/a%2F..%2Fx", not_found},
           Case{"/leak.css", not_found},
           Case{"/elsewhere/page.html", not_found},
           Case{"/../secret.css", not_found},
           Case{"/%FF", not_found},
       }) {
    EXPECT_EQ(fetch(c.path), c.response) << c.path;
  }
}

// The front-end folder may itself be a link, unlike links inside it that lead out. An empty or
// missing folder gives a 404, and a file rewritten between two requests is served with its new
// content.
TEST_F(FrontendFolder, TheFolderIsResolvedForEveryRequest) {
  EXPECT_EQ(frontend_response(dir_ / "front-link", "brackmoor://localhost/index.html"),
            served("text/html", "<p>index</p>"));
  EXPECT_EQ(frontend_response(fs::path(), "brackmoor://localhost/index.html"), SchemeResponse::empty(404));
  EXPECT_EQ(frontend_response(dir_ / "gone", "brackmoor://localhost/index.html"), SchemeResponse::empty(404));
  write_plain(root() / "index.html", "<p>new</p>");
  EXPECT_EQ(fetch("/index.html"), served("text/html", "<p>new</p>"));
}

// The ".js" name has a known type, so the refusal rests on the kind of file. A blocking open would
// hang here, as nothing writes to the pipe.
TEST_F(FrontendFolder, AFifoIsRefusedWithoutWaitingForAWriter) {
  ASSERT_EQ(::mkfifo((root() / "pipe.js").c_str(), 0600), 0);
  EXPECT_EQ(fetch("/pipe.js"), SchemeResponse::empty(404));
}

}  // namespace
}  // namespace brackmoor::shell
