/*
 * Checks how a download, a new file or a replacement is turned into one StorageTransfer per
 * storage kind, and which inputs are refused before anything is sent. Small builders supply
 * connections, entries and expected multipart bodies, and the tables compare method, URL, headers
 * and body exactly. Every transfer from the three per-kind tables also goes through
 * expect_sendable, which ties the builders to the URL and header rules of the request layer. The
 * last test runs the asynchronous tasks on top of the same builders to show that refusals and
 * cancellation come back as errors.
 */
#include "cloud/http/storage_transfers.h"

#include "cloud/http/storage_request.h"
#include "cloud/http/storage_rules.h"
#include "common/async/cancellation_token.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/http/http_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brackmoor::cloud {
namespace {

using common::async::CancellationToken;
using TransferHeaderPairs = std::vector<std::pair<std::string, std::string>>;

// An empty root leaves the choice of top folder to the kind: in the create tests it becomes "root"
// for Gdrive and "0" for Box. A root given here is used only when the call names no parent.
CloudConfig transfer_connection(CloudKind kind, std::string root = "") {
  CloudConfig connection;
  connection.id = "c1";
  connection.type = kind;
  connection.name = "Files";
  connection.root = std::move(root);
  connection.token = "tok";
  return connection;
}

// The default size of 10 stays far below kStorageAnswerLimit, so a test meets the size check only
// when it asks for it. Revision and etag are not set here; tests that need them assign them
// afterwards.
CloudEntry transfer_entry(std::string id, std::string mime = "", std::uint64_t size = 10) {
  CloudEntry entry;
  entry.id = std::move(id);
  entry.name = "file.txt";
  entry.size = size;
  entry.mime = std::move(mime);
  return entry;
}

// Plain pairs can be compared and printed by gtest. The order is kept, so the tables fix the order
// of the headers as well as their content.
TransferHeaderPairs transfer_headers(const StorageTransfer& transfer) {
  TransferHeaderPairs pairs;
  for (const auto& header : transfer.headers) pairs.emplace_back(header.name, header.value);
  return pairs;
}

// What every built transfer must be for the request layer to send it: a URL
// on one of the kind's API hosts, and headers it accepts as they are.
void expect_sendable(CloudKind kind, const StorageTransfer& transfer) {
  const auto url = check_api_url(kind, transfer.url);
  // ASSERT leaves only this helper, not the test that called it, so the remaining table rows are
  // still checked after a failure here.
  ASSERT_TRUE(url) << transfer.url;
  // Uses a fresh connection of the same kind, so a root set in a table row does not reach this
  // step.
  const auto request =
      build_storage_request(transfer_connection(kind), transfer.method, *url, transfer.headers, transfer.body);
  EXPECT_TRUE(request) << transfer.url;
}

// The content type of raw uploads. For a Gdrive replacement it is only the fallback when the entry
// has no MIME type of its own.
const std::string kTransferOctet = "application/octet-stream";

// Expected body of a Gdrive create for the fixed boundary "B". The empty line after the part
// headers separates them from the content, and the line break before each boundary belongs to the
// boundary, not to the content. This form ends right after "--B--", unlike the form body below.
std::string transfer_related_body(std::string_view metadata, std::string_view content) {
  return "--B\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + std::string(metadata) +
         "\r\n--B\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(content) + "\r\n--B--";
}

// Expected Box body: the JSON attributes first, then the file. The file name is inserted as it
// stands, so callers pass the form already cleaned by multipart_filename, and JSON text that is
// already escaped. The body ends with a line break after the closing boundary.
std::string transfer_form_body(std::string_view attributes, std::string_view filename, std::string_view content) {
  return "--B\r\nContent-Disposition: form-data; name=\"attributes\"\r\nContent-Type: application/json\r\n\r\n" +
         std::string(attributes) + "\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         std::string(filename) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(content) +
         "\r\n--B--\r\n";
}

// Dropbox names the file in a header and the other kinds in the URL. Only Box and Onedrive set
// follow_storage_redirect, which permits the content to be fetched from a storage host instead of
// the API host.
TEST(DownloadTransfer, OneRequestPerKind) {
  struct Case {
    CloudKind kind;
    CloudEntry entry;
    std::string method;
    std::string url;
    TransferHeaderPairs headers;
    bool follow;
  };
  const std::string dropbox = "https://content.dropboxapi.com/2/files/download";
  const std::string drive = "https://www.googleapis.com/drive/v3/files/";
  // Gdrive exports a file when its MIME type starts with "application/vnd.google-apps." including
  // the final dot and in this exact case; otherwise it downloads the bytes as they are. A
  // spreadsheet is exported as CSV and the other native types here as plain text. In an id such as
  // "a b/c" the slash becomes %2F, so the id stays one path segment.
  const std::vector<Case> cases = {
      {CloudKind::Dropbox,
       transfer_entry("/Reports/a.txt"),
       "POST",
       dropbox,
       {{"dropbox-api-arg", R"({"path":"/Reports/a.txt"})"}},
       false},
      // Letters beyond ASCII travel as escapes, only in this header.
      {CloudKind::Dropbox,
       transfer_entry("/\xC3\x9Cn\xC3\xAF"
                      "code.txt"),
       "POST",
       dropbox,
       {{"dropbox-api-arg", R"({"path":"/\u00dcn\u00efcode.txt"})"}},
       false},
      {CloudKind::Dropbox,
       transfer_entry("/Reports/Q1 \xC3\xBC.txt"),
       "POST",
       dropbox,
       {{"dropbox-api-arg", R"({"path":"/Reports/Q1 \u00fc.txt"})"}},
       false},
      {CloudKind::Dropbox,
       transfer_entry("/a\tb\"c\\d\x7F"),
       "POST",
       dropbox,
       {{"dropbox-api-arg", R"({"path":"/a\tb\"c\\d\u007f"})"}},
       false},
      {CloudKind::Gdrive,
       transfer_entry("a b/c", "text/plain"),
       "GET",
       drive + "a+b%2Fc?alt=media&supportsAllDrives=true",
       {},
       false},
      // An uploaded workbook is an ordinary file.
      {CloudKind::Gdrive,
       transfer_entry("x", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"),
       "GET",
       drive + "x?alt=media&supportsAllDrives=true",
       {},
       false},
      {CloudKind::Gdrive,
       transfer_entry("x", "application/vnd.google-apps.spreadsheet"),
       "GET",
       drive + "x/export?mimeType=text%2Fcsv",
       {},
       false},
      {CloudKind::Gdrive,
       transfer_entry("x", "application/vnd.google-apps.document"),
       "GET",
       drive + "x/export?mimeType=text%2Fplain",
       {},
       false},
      {CloudKind::Gdrive,
       transfer_entry("x", "application/vnd.google-apps.presentation"),
       "GET",
       drive + "x/export?mimeType=text%2Fplain",
       {},
       false},
      {CloudKind::Gdrive,
       transfer_entry("x", "application/vnd.google-apps."),
       "GET",
       drive + "x/export?mimeType=text%2Fplain",
       {},
       false},
      {CloudKind::Gdrive,
       transfer_entry("x", "application/vnd.google-apps"),
       "GET",
       drive + "x?alt=media&supportsAllDrives=true",
       {},
       false},
      {CloudKind::Gdrive,
       transfer_entry("x", "Application/vnd.google-apps.spreadsheet"),
       "GET",
       drive + "x?alt=media&supportsAllDrives=true",
       {},
       false},
      {CloudKind::Box, transfer_entry("a b/c"), "GET", "https://api.box.com/2.0/files/a+b%2Fc/content", {}, true},
      {CloudKind::Onedrive,
       transfer_entry("a b/c"),
       "GET",
       "https://graph.microsoft.com/v1.0/me/drive/items/a+b%2Fc/content",
       {},
       true},
  };
  for (const Case& c : cases) {
    const auto transfer = download_transfer(c.kind, c.entry);
    // Stops before the dereferences below, which need a built transfer.
    ASSERT_TRUE(transfer) << c.entry.id << " " << c.entry.mime;
    EXPECT_EQ(transfer->method, c.method) << c.url;
    EXPECT_EQ(transfer->url, c.url) << c.entry.mime;
    EXPECT_EQ(transfer_headers(*transfer), c.headers) << c.url;
    // No body at all, which differs from an empty one, even for the Dropbox POST.
    EXPECT_EQ(transfer->body, std::nullopt) << c.url;
    EXPECT_EQ(transfer->follow_storage_redirect, c.follow) << c.url;
    expect_sendable(c.kind, *transfer);
  }
}

TEST(DownloadTransfer, RefusesBeforeAnyRequest) {
  struct Case {
    CloudKind kind;
    CloudEntry entry;
    std::optional<CloudErrorKind> error;
  };
  // The size is checked before the kind: an oversized Ftp entry reports FileTooLarge and a small
  // one InvalidEndpoint. A size equal to the limit passes, and the limit also applies to a native
  // document that would be exported. The Dropbox path with \xFF fails because it is not UTF-8 and
  // cannot be written as JSON text.
  const std::vector<Case> cases = {
      {CloudKind::Box, transfer_entry("1", "", kStorageAnswerLimit), std::nullopt},
      {CloudKind::Box, transfer_entry("1", "", 0), std::nullopt},
      {CloudKind::Box, transfer_entry("1", "", kStorageAnswerLimit + 1), CloudErrorKind::FileTooLarge},
      {CloudKind::Gdrive, transfer_entry("1", "application/vnd.google-apps.document", kStorageAnswerLimit + 1),
       CloudErrorKind::FileTooLarge},
      {CloudKind::Ftp, transfer_entry("/a", "", kStorageAnswerLimit + 1), CloudErrorKind::FileTooLarge},
      {CloudKind::Dropbox, transfer_entry("/\xFF.txt"), CloudErrorKind::UndecodableResponse},
      {CloudKind::Ftp, transfer_entry("/a"), CloudErrorKind::InvalidEndpoint},
      {CloudKind::Sftp, transfer_entry("/a"), CloudErrorKind::InvalidEndpoint},
  };
  for (const Case& c : cases) {
    const auto transfer = download_transfer(c.kind, c.entry);
    // Rows without an error only need to build; their content is covered by the table of the
    // previous test.
    if (!c.error) {
      EXPECT_TRUE(transfer) << c.entry.size;
      continue;
    }
    ASSERT_FALSE(transfer) << c.entry.id << " " << c.entry.size;
    EXPECT_EQ(transfer.error(), CloudError(*c.error)) << c.entry.id << " " << c.entry.size;
  }
  EXPECT_EQ(
      fmt_cloud_error(download_transfer(CloudKind::Onedrive, transfer_entry("1", "", kStorageAnswerLimit + 1)).error()),
      "Files must be at most 25 MB.");
}

TEST(DropboxApiArg, EscapesEveryCharacterFromDelUp) {
  struct Case {
    std::string path;
    std::optional<std::string> arg;
  };
  // For the pair below, U+1F600 minus 0x10000 is 0xF600. Its upper ten bits, 0x3D, added to 0xD800
  // give d83d, and its lower ten bits, 0x200, added to 0xDC00 give de00. U+10FFFF, the highest
  // code point, gives dbff and dfff. The expected texts are raw strings, so their backslashes are
  // literal.
  const std::vector<Case> cases = {
      {"/plain", R"({"path":"/plain"})"},
      {std::string("/nul\0\x1F", 6), R"({"path":"/nul\u0000\u001f"})"},
      {"/\xC2\x80\xE2\x82\xAC", R"({"path":"/\u0080\u20ac"})"},
      // Above U+FFFF: the UTF-16 surrogate pair.
      {"/\xF0\x9F\x98\x80", R"({"path":"/\ud83d\ude00"})"},
      {"/\xF4\x8F\xBF\xBF", R"({"path":"/\udbff\udfff"})"},
      // Not UTF-8: cut short, an encoded surrogate, an overlong form.
      {"/\xC3", std::nullopt},
      {"/\xED\xA0\x80", std::nullopt},
      {"/\xC0\xAF", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto arg = dropbox_api_arg(boost::json::object{{"path", c.path}});
    if (c.arg) {
      ASSERT_TRUE(arg) << *c.arg;
      EXPECT_EQ(*arg, *c.arg);
      // Escaping exists to make the text fit for a header, so the result is also held against the
      // header rule itself.
      EXPECT_TRUE(is_valid_header_value(*arg)) << *c.arg;
    } else {
      ASSERT_FALSE(arg) << c.path;
      EXPECT_EQ(arg.error(), CloudError(CloudErrorKind::UndecodableResponse)) << c.path;
    }
  }
}

// Two separate steps. check_upload_name refuses names that are empty, are "." or "..", or contain
// a slash, backslash, zero byte or line break. multipart_filename refuses nothing and only
// rewrites the name for the form part, so a name with a tab or a quote is accepted first and
// altered there.
TEST(UploadNames, CheckedNamesAndFormFilenames) {
  struct NameCase {
    std::string name;
    bool accepted;
  };
  const std::vector<NameCase> names = {
      {"", false},       {".", false},           {"..", false},
      {"a/b", false},    {"a\\b", false},        {std::string("a\0b", 3), false},
      {"a\nb", false},   {"a\rb", false},        {"report.txt", true},
      {"...", true},     {".hidden", true},      {"tab\there", true},
      {"del\x7F", true}, {"\xC3\xBC.txt", true},
  };
  for (const NameCase& c : names) {
    const auto checked = check_upload_name(c.name);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error(), CloudError(CloudErrorKind::InvalidUploadName));
    }
  }

  // Quotes, backslashes and control characters each become one underscore per character, not per
  // byte: U+0085 takes two bytes and leaves a single "_". Bytes that are not valid UTF-8 pass
  // through unchanged. The third row states its length because it contains a zero byte.
  const std::vector<std::pair<std::string, std::string>> filenames = {
      {"plain.txt", "plain.txt"},
      {"a\"b\\c.txt", "a_b_c.txt"},
      {std::string("t\tx\x7F\0", 5), "t_x__"},
      // U+0085 is a control character; U+00A0 and U+00FC are not.
      {"\xC2\x85x\xC2\xA0\xC3\xBC", "_x\xC2\xA0\xC3\xBC"},
      {"\xFF\xC2", "\xFF\xC2"},
  };
  for (const auto& [name, filename] : filenames) EXPECT_EQ(multipart_filename(name), filename) << name;
}

// The boundary is "brackmoor_" followed by the first 20 hex digits of the content's SHA-256, so
// its length is 10 + 20 = 30. For "abc" the digest starts with ba7816bf. With nothing random in
// it, the same upload gives the same body each time.
TEST(UploadBoundary, DerivedFromTheContentAlone) {
  EXPECT_EQ(upload_boundary(""), "brackmoor_e3b0c44298fc1c149afb");
  EXPECT_EQ(upload_boundary("abc"), "brackmoor_ba7816bf8f01cfea4141");
  EXPECT_EQ(upload_boundary("abc"), upload_boundary(std::string("abc")));
  EXPECT_NE(upload_boundary("abc"), upload_boundary("abd"));
  EXPECT_EQ(upload_boundary("anything").size(), 30u);
}

TEST(CreateTransfer, OneRequestPerKind) {
  struct Case {
    CloudConfig connection;
    std::string parent;
    std::string name;
    std::string method;
    std::string url;
    TransferHeaderPairs headers;
    std::string body;
  };
  const std::string dropbox = "https://content.dropboxapi.com/2/files/upload";
  const std::string drive =
      "https://www.googleapis.com/upload/drive/v3/files?uploadType=multipart&supportsAllDrives=true";
  const std::string box = "https://upload.box.com/api/2.0/files/content";
  const auto dropbox_headers = [](std::string_view path) {
    return TransferHeaderPairs{{"content-type", kTransferOctet},
                               {"dropbox-api-arg", R"({"path":")" + std::string(path) +
                                                       R"(","mode":"add","autorename":false,"strict_conflict":true})"}};
  };
  const TransferHeaderPairs related = {{"content-type", "multipart/related; boundary=B"}};
  const TransferHeaderPairs form = {{"content-type", "multipart/form-data; boundary=B"}};
  // "if-none-match: *" lets the PUT succeed only while nothing exists under that name; without it
  // the same request would replace the existing file.
  const TransferHeaderPairs onedrive = {{"content-type", kTransferOctet}, {"if-none-match", "*"}};
  // For Dropbox the parents "root", "" and "/" all mean the top folder, and trailing slashes are
  // dropped, so "/Docs//" gives /Docs/. "/root" is an ordinary folder of that name. For Onedrive
  // "root" selects the root: address and other parents go under items/. A given parent wins over
  // the connection's root, as in the Box row with root "55" and parent "12".
  const std::vector<Case> cases = {
      {transfer_connection(CloudKind::Dropbox), "root", "n.txt", "POST", dropbox, dropbox_headers("/n.txt"), "DATA"},
      {transfer_connection(CloudKind::Dropbox), "", "n.txt", "POST", dropbox, dropbox_headers("/n.txt"), "DATA"},
      {transfer_connection(CloudKind::Dropbox), "/", "n.txt", "POST", dropbox, dropbox_headers("/n.txt"), "DATA"},
      {transfer_connection(CloudKind::Dropbox), "/Docs//", "\xC3\x9C.txt", "POST", dropbox,
       dropbox_headers(R"(/Docs/\u00dc.txt)"), "DATA"},
      {transfer_connection(CloudKind::Dropbox), "/root", "n.txt", "POST", dropbox, dropbox_headers("/root/n.txt"),
       "DATA"},
      {transfer_connection(CloudKind::Gdrive), "folder1", "a \"q\".txt", "POST", drive, related,
       transfer_related_body(R"({"name":"a \"q\".txt","parents":["folder1"]})", "DATA")},
      // Outside the one header, letters beyond ASCII stay UTF-8.
      {transfer_connection(CloudKind::Gdrive), "", "\xC3\xBC", "POST", drive, related,
       transfer_related_body("{\"name\":\"\xC3\xBC\",\"parents\":[\"root\"]}", "DATA")},
      {transfer_connection(CloudKind::Gdrive, "shared7"), "", "n.txt", "POST", drive, related,
       transfer_related_body(R"({"name":"n.txt","parents":["shared7"]})", "DATA")},
      {transfer_connection(CloudKind::Box), "", "a\"b\".txt", "POST", box, form,
       transfer_form_body(R"({"name":"a\"b\".txt","parent":{"id":"0"}})", "a_b_.txt", "DATA")},
      {transfer_connection(CloudKind::Box, "55"), "12", "tab\tx", "POST", box, form,
       transfer_form_body(R"({"name":"tab\tx","parent":{"id":"12"}})", "tab_x", "DATA")},
      {transfer_connection(CloudKind::Onedrive), "root", "a b+c.txt", "PUT",
       "https://graph.microsoft.com/v1.0/me/drive/root:/a+b%2Bc.txt:/content", onedrive, "DATA"},
      {transfer_connection(CloudKind::Onedrive), "ITEM 1!", "n.txt", "PUT",
       "https://graph.microsoft.com/v1.0/me/drive/items/ITEM+1%21:/n.txt:/content", onedrive, "DATA"},
      // No parent: the connection's root folder.
      {transfer_connection(CloudKind::Onedrive), "", "n.txt", "PUT",
       "https://graph.microsoft.com/v1.0/me/drive/root:/n.txt:/content", onedrive, "DATA"},
      {transfer_connection(CloudKind::Onedrive, "XYZ"), "", "n.txt", "PUT",
       "https://graph.microsoft.com/v1.0/me/drive/items/XYZ:/n.txt:/content", onedrive, "DATA"},
  };
  for (const Case& c : cases) {
    // The boundary is passed in so that the expected multipart bodies can be written out. It
    // leaves no trace in the Dropbox and Onedrive rows, whose body is the content alone.
    const auto transfer = create_transfer(c.connection, c.parent, c.name, "DATA", "B");
    ASSERT_TRUE(transfer) << c.parent << " " << c.name;
    EXPECT_EQ(transfer->method, c.method) << c.url;
    EXPECT_EQ(transfer->url, c.url) << c.parent;
    EXPECT_EQ(transfer_headers(*transfer), c.headers) << c.url << " " << c.parent;
    EXPECT_EQ(transfer->body, std::optional<std::string>(c.body)) << c.url << " " << c.name;
    EXPECT_FALSE(transfer->follow_storage_redirect);
    expect_sendable(c.connection.type, *transfer);
  }
}

// Each kind states the version it expects in its own way: Dropbox puts the revision into the
// update mode, Gdrive sends the etag as if-match, and Box and Onedrive send the revision as
// if-match. The field that counts therefore depends on the kind, and filling the wrong one leaves
// the request without a condition.
TEST(ReplaceTransfer, OneConditionalRequestPerKind) {
  struct Case {
    CloudKind kind;
    CloudEntry entry;
    std::string method;
    std::string url;
    TransferHeaderPairs headers;
    std::string body;
  };
  // All five parameters are strings, so swapping revision and etag compiles but changes which
  // condition is expected.
  const auto entry = [](std::string id, std::string name, std::string revision, std::string etag, std::string mime) {
    CloudEntry made = transfer_entry(std::move(id), std::move(mime));
    made.name = std::move(name);
    made.revision = std::move(revision);
    made.etag = std::move(etag);
    return made;
  };
  const std::string dropbox = "https://content.dropboxapi.com/2/files/upload";
  const std::string drive = "https://www.googleapis.com/upload/drive/v3/files/";
  const std::string box_url = "https://upload.box.com/api/2.0/files/7/content";
  // An empty revision still goes into the Dropbox update mode, while Box and Onedrive then send no
  // if-match, even if an etag is present. In the Box row with the odd name, the JSON keeps the
  // real name in escaped form, and the form file name gets an underscore for the control byte, the
  // quote and the backslash: r__q_.txt.
  const std::vector<Case> cases = {
      {CloudKind::Dropbox,
       entry("/a.txt", "a.txt", "015f", "", ""),
       "POST",
       dropbox,
       {{"content-type", kTransferOctet},
        {"dropbox-api-arg",
         R"({"path":"/a.txt","mode":{".tag":"update","update":"015f"},"autorename":false,"mute":true})"}},
       "DATA"},
      {CloudKind::Dropbox,
       entry("/\xC3\xA9.txt", "x", "", "", ""),
       "POST",
       dropbox,
       {{"content-type", kTransferOctet},
        {"dropbox-api-arg",
         R"({"path":"/\u00e9.txt","mode":{".tag":"update","update":""},"autorename":false,"mute":true})"}},
       "DATA"},
      {CloudKind::Gdrive,
       entry("f 1", "x", "9", "\"e1\"", "text/plain"),
       "PATCH",
       drive + "f+1?uploadType=media&supportsAllDrives=true",
       {{"content-type", "text/plain"}, {"if-match", "\"e1\""}},
       "DATA"},
      // Without an etag the file is overwritten without a condition.
      {CloudKind::Gdrive,
       entry("f", "x", "9", "", ""),
       "PATCH",
       drive + "f?uploadType=media&supportsAllDrives=true",
       {{"content-type", kTransferOctet}},
       "DATA"},
      {CloudKind::Gdrive,
       entry("f", "x", "", "", "application/vnd.google-apps"),
       "PATCH",
       drive + "f?uploadType=media&supportsAllDrives=true",
       {{"content-type", "application/vnd.google-apps"}},
       "DATA"},
      {CloudKind::Box,
       entry("7", "r\x01\"q\\.txt", "3", "", ""),
       "POST",
       box_url,
       {{"content-type", "multipart/form-data; boundary=B"}, {"if-match", "3"}},
       transfer_form_body(R"({"name":"r\u0001\"q\\.txt"})", "r__q_.txt", "DATA")},
      {CloudKind::Box,
       entry("7", "r.txt", "", "e", ""),
       "POST",
       box_url,
       {{"content-type", "multipart/form-data; boundary=B"}},
       transfer_form_body(R"({"name":"r.txt"})", "r.txt", "DATA")},
      {CloudKind::Onedrive,
       entry("A!1", "x", "\"{E},1\"", "", ""),
       "PUT",
       "https://graph.microsoft.com/v1.0/me/drive/items/A%211/content",
       {{"content-type", kTransferOctet}, {"if-match", "\"{E},1\""}},
       "DATA"},
      {CloudKind::Onedrive,
       entry("A", "x", "", "e", ""),
       "PUT",
       "https://graph.microsoft.com/v1.0/me/drive/items/A/content",
       {{"content-type", kTransferOctet}},
       "DATA"},
  };
  for (const Case& c : cases) {
    const auto transfer = replace_transfer(c.kind, c.entry, "DATA", "B");
    ASSERT_TRUE(transfer) << c.url;
    EXPECT_EQ(transfer->method, c.method) << c.url;
    EXPECT_EQ(transfer->url, c.url);
    EXPECT_EQ(transfer_headers(*transfer), c.headers) << c.url;
    // Wrapped in an optional so that a missing body fails the comparison instead of being
    // dereferenced.
    EXPECT_EQ(transfer->body, std::optional<std::string>(c.body)) << c.url;
    EXPECT_FALSE(transfer->follow_storage_redirect);
    expect_sendable(c.kind, *transfer);
  }
}

TEST(UploadTransfers, RefuseBeforeAnyRequest) {
  // One byte over the limit and exactly on it, to fix the limit as inclusive for uploads too.
  const std::string too_large(kStorageAnswerLimit + 1, 'x');
  const std::string exact(kStorageAnswerLimit, 'x');
  // Holds the finished outcome rather than the inputs, because create_transfer and
  // replace_transfer take different arguments. The calls therefore run while the table is filled,
  // and the loop below only compares.
  struct Case {
    std::string what;
    std::expected<StorageTransfer, CloudError> outcome;
    std::optional<CloudErrorKind> error;
  };
  CloudEntry native = transfer_entry("d", "application/vnd.google-apps.document");
  // The MIME type becomes the content-type header, where this line break would begin a second
  // header. It is refused as InvalidCredential, whereas a bad etag or revision is reported as
  // RemoteChanged.
  CloudEntry bad_mime = transfer_entry("d", "text/plain\r\nx-extra: 1");
  CloudEntry bad_etag = transfer_entry("d", "text/plain");
  bad_etag.etag = "\"e\n\"";
  CloudEntry bad_revision = transfer_entry("7");
  bad_revision.revision = "1\x7F";
  CloudEntry bad_dropbox = transfer_entry("/\xFF");
  const CloudConfig box = transfer_connection(CloudKind::Box);
  std::vector<Case> cases;
  // Both the name and the size are unacceptable here, so the result shows that the name is checked
  // first.
  cases.push_back(
      {"name before size", create_transfer(box, "0", "..", too_large, "B"), CloudErrorKind::InvalidUploadName});
  cases.push_back({"create too large", create_transfer(box, "0", "n", too_large, "B"), CloudErrorKind::FileTooLarge});
  // Dropbox is used because its body is the content alone. A multipart body would be longer than
  // the limit through its part headers and fail the size comparison below.
  cases.push_back(
      {"create exact", create_transfer(transfer_connection(CloudKind::Dropbox), "", "n", exact), std::nullopt});
  // The byte \xFF passes the name check, which does not look at the encoding, and is refused once
  // the name has to become JSON text.
  cases.push_back(
      {"create not UTF-8", create_transfer(box, "0", "\xFF", "x", "B"), CloudErrorKind::UndecodableResponse});
  cases.push_back({"create ftp", create_transfer(transfer_connection(CloudKind::Ftp), "/", "n", "x"),
                   CloudErrorKind::InvalidEndpoint});
  // The entry is also a native document, so this result shows that the size is checked before the
  // document type. The "native" row below uses small content to reach the second check.
  cases.push_back(
      {"replace too large", replace_transfer(CloudKind::Gdrive, native, too_large), CloudErrorKind::FileTooLarge});
  cases.push_back({"replace exact", replace_transfer(CloudKind::Onedrive, transfer_entry("A"), exact), std::nullopt});
  cases.push_back({"native", replace_transfer(CloudKind::Gdrive, native, "x"), CloudErrorKind::NativeDocumentEdit});
  cases.push_back({"mime", replace_transfer(CloudKind::Gdrive, bad_mime, "x"), CloudErrorKind::InvalidCredential});
  cases.push_back({"etag", replace_transfer(CloudKind::Gdrive, bad_etag, "x"), CloudErrorKind::RemoteChanged});
  cases.push_back(
      {"box revision", replace_transfer(CloudKind::Box, bad_revision, "x", "B"), CloudErrorKind::RemoteChanged});
  cases.push_back(
      {"onedrive revision", replace_transfer(CloudKind::Onedrive, bad_revision, "x"), CloudErrorKind::RemoteChanged});
  cases.push_back(
      {"dropbox id", replace_transfer(CloudKind::Dropbox, bad_dropbox, "x"), CloudErrorKind::UndecodableResponse});
  cases.push_back(
      {"replace sftp", replace_transfer(CloudKind::Sftp, transfer_entry("/a"), "x"), CloudErrorKind::InvalidEndpoint});
  for (const Case& c : cases) {
    if (!c.error) {
      ASSERT_TRUE(c.outcome) << c.what;
      // The content arrives whole, with nothing cut off or added at the limit.
      EXPECT_EQ(c.outcome->body->size(), kStorageAnswerLimit) << c.what;
      continue;
    }
    ASSERT_FALSE(c.outcome) << c.what;
    EXPECT_EQ(c.outcome.error(), CloudError(*c.error)) << c.what;
  }
  EXPECT_EQ(fmt_cloud_error(replace_transfer(CloudKind::Gdrive, native, "x").error()),
            "Native Google documents can be referenced; export them first to edit as local files.");
}

// Leaving out the last argument makes the builders call on upload_boundary. The header and the
// body must carry the same value, or the receiver could not find the parts.
TEST(UploadTransfers, BoundaryOfTheContentWhenNoneIsGiven) {
  const auto drive = create_transfer(transfer_connection(CloudKind::Gdrive), "p", "n", "DATA");
  ASSERT_TRUE(drive);
  const std::string boundary = upload_boundary("DATA");
  // Relies on content-type being the first header, an order that the per-kind tables also fix.
  EXPECT_EQ(transfer_headers(*drive).front().second, "multipart/related; boundary=" + boundary);
  EXPECT_TRUE(drive->body->starts_with("--" + boundary + "\r\n"));
  EXPECT_TRUE(drive->body->ends_with("\r\n--" + boundary + "--"));
  const auto box = replace_transfer(CloudKind::Box, transfer_entry("7"), "DATA");
  ASSERT_TRUE(box);
  // A different kind and another multipart type give the same boundary, because only the content
  // enters into it.
  EXPECT_EQ(transfer_headers(*box).front().second, "multipart/form-data; boundary=" + boundary);
}

// The tasks end before sending when the transfer is refused, and otherwise
// hand it to the request layer, whose first step here is the cancellation:
// nothing leaves the machine.
class StorageTransferTasks : public common::async::testing::AsyncTest {
 public:
  // gtest creates a new fixture object for each test, so each one gets its own client. As a member
  // it outlives every task that run() completes in the test body.
  std::shared_ptr<common::http::Client> client = *common::http::Client::create();
};

// The token is cancelled before any task starts, so the result does not depend on timing. Refusal
// calls get a fresh token instead, which leaves the refusal as the only reason for their error.
TEST_F(StorageTransferTasks, RefusalsAndCancellationReachTheCaller) {
  CancellationToken cancelled;
  cancelled.cancel();
  const CloudConfig drive = transfer_connection(CloudKind::Gdrive);
  const CloudConfig onedrive = transfer_connection(CloudKind::Onedrive);
  using DownloadOutcome = std::expected<StorageDownload, CloudError>;
  using JsonOutcome = std::expected<boost::json::object, CloudError>;

  auto large = run(download_storage_file(drive, *client, transfer_entry("x", "", kStorageAnswerLimit + 1), {}));
  EXPECT_EQ(large, DownloadOutcome(std::unexpected(CloudErrorKind::FileTooLarge)));
  // This entry builds a valid transfer, so Cancelled can only come from the step after building.
  auto download = run(download_storage_file(onedrive, *client, transfer_entry("x"), cancelled));
  EXPECT_EQ(download, DownloadOutcome(std::unexpected(CloudErrorKind::Cancelled)));

  EXPECT_EQ(run(create_storage_file(onedrive, *client, "root", "a/b", "x", {})),
            JsonOutcome(std::unexpected(CloudErrorKind::InvalidUploadName)));
  EXPECT_EQ(run(create_storage_file(onedrive, *client, "root", "n.txt", "x", cancelled)),
            JsonOutcome(std::unexpected(CloudErrorKind::Cancelled)));
  // The type after "google-apps." is not one from the export tables: the prefix alone marks a
  // document as native and closed to replacement.
  EXPECT_EQ(
      run(replace_storage_file(drive, *client, transfer_entry("d", "application/vnd.google-apps.sheet"), "x", {})),
      JsonOutcome(std::unexpected(CloudErrorKind::NativeDocumentEdit)));
  // The same kind and id with an ordinary MIME type gets past the native check and ends at the
  // cancellation, which shows that the MIME type caused the refusal above.
  EXPECT_EQ(run(replace_storage_file(drive, *client, transfer_entry("d", "text/plain"), "x", cancelled)),
            JsonOutcome(std::unexpected(CloudErrorKind::Cancelled)));
}

}  // namespace
}  // namespace brackmoor::cloud
