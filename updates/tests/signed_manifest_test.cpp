#include "updates/signed_manifest.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "common/text/base64.h"
#include "publisher.h"
#include "release_tool.h"
#include "test_support.h"
#include "updates/manifest.h"
#include "updates/manifest_json.h"
#include "updates/pointer_files.h"
#include "updates/update_runtime.h"

namespace brackmoor::updates {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::kDigest;
using testing::TempDir;

using testing::kFamilyDigest;
const std::string kOtherDigest(64, 'b');
using testing::kChunk;

class SignedManifestTest : public testing::PublisherTest {};

const UpdateError kSignature = UpdateError::signature();
const UpdateError kIncompatible = UpdateError::incompatible();
UpdateError invalid(std::string text) { return UpdateError::invalid_metadata(std::move(text)); }

struct Row {
  const char* name;
  std::function<void(Manifest&)> change;  // before signing
  std::optional<UpdateError> error;       // none: verifies
  std::function<void(bj::object&)> change_signed_text = {};  // the JSON that is signed
  std::function<void(SignedManifest&)> change_after = {};    // after signing
};

TEST_F(SignedManifestTest, EachCheckInItsOrder) {
  const std::vector<Row> rows{
      {"a release as published", [](Manifest&) {}, std::nullopt},
      {"a delta-only release", [](Manifest& m) { m = delta_only_release(); }, std::nullopt},
      {"no notes, no agent, empty groups",
       [](Manifest& m) {
         m.notes.reset();
         m.payload.agent.reset();
         m.files.erase("agent/engine");
       },
       std::nullopt},
      // Signature first: a changed value, a changed flag, a foreign text.
      {"notes changed after signing", [](Manifest&) {}, kSignature, {},
       [](SignedManifest& s) { s.payload.notes = "another note"; }},
      {"deltaOnly set after signing", [](Manifest&) {}, kSignature, {},
       [](SignedManifest& s) { s.payload.delta_only = true; }},
      {"signed over \"archive\": null", [](Manifest& m) { m.archive.reset(); }, kSignature,
       [](bj::object& o) { o["archive"] = nullptr; }},
      {"signed over \"deltaOnly\": false", [](Manifest&) {}, kSignature,
       [](bj::object& o) { o["deltaOnly"] = false; }},
      {"a wrong signature beats a wrong schema", [](Manifest& m) { m.schema = 1; }, kSignature, {},
       [](SignedManifest& s) { s.payload.version = "9.9.9"; }},
      {"an integer past the safe range, even unsigned", [](Manifest&) {},
       invalid("canonical signed JSON integer exceeds JavaScript safe range"), {},
       [](SignedManifest& s) {
         s.payload.files["data/pets/a.json"].bytes = 9'007'199'254'740'992ULL;
         s.signature = "not even Base64";
       }},
      // Identity, version, family text, compatibility.
      {"schema 1", [](Manifest& m) { m.schema = 1; }, invalid("unsupported native update schema")},
      {"kind in other case", [](Manifest& m) { m.kind = "Brackmoor-native-update"; },
       invalid("unsupported native update schema")},
      {"schema before version", [](Manifest& m) { m.schema = 3, m.version = "1.1"; },
       invalid("unsupported native update schema")},
      {"version 1.1", [](Manifest& m) { m.version = "1.1"; },
       invalid("version must be strict numeric semver")},
      {"version before family", [](Manifest& m) { m.version = "01.1.0", m.runtime_family = "x"; },
       invalid("version must be strict numeric semver")},
      {"family in upper case",
       [](Manifest& m) { m.runtime_family = std::string(64, 'F'); }, invalid("invalid SHA-256 value")},
      {"family text before compatibility",
       [](Manifest& m) { m.runtime_family = "F" + kFamilyDigest.substr(1), m.platform = "windows"; },
       invalid("invalid SHA-256 value")},
      {"another family", [](Manifest& m) { m.runtime_family = kOtherDigest; }, kIncompatible},
      {"another host protocol", [](Manifest& m) { m.host_protocol = 4; }, kIncompatible},
      {"another data schema", [](Manifest& m) { m.data_schema = 5; }, kIncompatible},
      {"platform windows", [](Manifest& m) { m.platform = "windows"; }, kIncompatible},
      {"another architecture", [](Manifest& m) { m.architecture = "arm64"; }, kIncompatible},
      {"compatibility before the file list",
       [](Manifest& m) { m.architecture = "arm64", m.files["host/x"] = FileRecord{kDigest, 1, false}; },
       kIncompatible},
      // The file list, its entry point and its groups.
      {"a host file", [](Manifest& m) { m.files["host/x"] = FileRecord{kDigest, 1, false}; },
       invalid("unsafe/colliding inventory path: host/x")},
      {"files of exactly 1 GiB",
       [](Manifest& m) { m.files["data/pets/a.json"].bytes = 1'073'741'824 - 18; }, std::nullopt},
      {"files of 1 GiB and a byte",
       [](Manifest& m) { m.files["data/pets/a.json"].bytes = 1'073'741'824 - 17; },
       invalid("inventory exceeds byte limit")},
      {"no entry point",
       [](Manifest& m) {
         m.files.erase("frontend/index.html");
         m.payload.frontend = {"frontend/app.js"};
       },
       invalid("frontend entry point is missing")},
      {"a file no group names", [](Manifest& m) { m.files["skills/s.md"] = FileRecord{kDigest, 1, false}; },
       invalid("every signed file must belong to exactly one payload group")},
      {"a path in data and skills",
       [](Manifest& m) { m.payload.skills = {"data/pets/a.json"}; },
       invalid("payload group has missing or duplicate path")},
      {"a listed path that is no file", [](Manifest& m) { m.payload.data.push_back("data/none"); },
       invalid("payload group has missing or duplicate path")},
      {"a data path under skills",
       [](Manifest& m) {
         m.files["skills/s.md"] = FileRecord{kDigest, 1, false};
         m.payload.data.push_back("skills/s.md");
       },
       invalid("data group path mismatch")},
      {"frontend mismatch decides before data",
       [](Manifest& m) {
         m.payload.frontend = {"frontend/index.html", "data/pets/a.json"};
         m.payload.data = {"frontend/app.js"};
       },
       invalid("frontend group path mismatch")},
      {"a skills path under data",
       [](Manifest& m) { m.payload.skills = {"data/pets/a.json"}, m.payload.data.clear(); },
       invalid("skills group path mismatch")},
      {"an agent not executable", [](Manifest& m) { m.files["agent/engine"].executable = false; },
       invalid("replacement agent must be a signed executable under agent/")},
      {"an agent outside agent/",
       [](Manifest& m) { m.payload.agent = "data/pets/a.json"; },
       invalid("replacement agent must be a signed executable under agent/")},
      {"an agent also listed under data: the group rule comes first",
       [](Manifest& m) { m.payload.data.push_back("agent/engine"); },
       invalid("data group path mismatch")},
      {"two paths equal but for case",
       [](Manifest& m) {
         m.files["frontend/App.js"] = FileRecord{kDigest, 1, false};
         m.payload.frontend.push_back("frontend/App.js");
       },
       invalid("unsafe/colliding inventory path: frontend/app.js")},
      // Archives.
      {"a full archive of 21 bytes", [](Manifest& m) { m.archive->bytes = 21; },
       invalid("invalid signed archive descriptor")},
      {"a full archive named .ZIP", [](Manifest& m) { m.archive->file = "full.ZIP"; },
       invalid("invalid signed archive descriptor")},
      {"no archive and not delta-only", [](Manifest& m) { m.archive.reset(); },
       invalid("full archive is required unless deltaOnly is signed")},
      {"delta-only with an archive but no records",
       [](Manifest& m) { m = delta_only_release(), m.deltas.clear(); },
       invalid("invalid signed delta archive")},
      {"delta-only without any delta",
       [](Manifest& m) { m = delta_only_release(), m.deltas.clear(), m.delta_archive.reset(); },
       invalid("deltaOnly metadata requires a signed delta archive")},
      {"delta-only on another base version",
       [](Manifest& m) { m = delta_only_release(), m.delta_archive->base.version = "0.9.0"; },
       invalid("deltaOnly base must identify the exact immutable baseline")},
      {"delta-only over a file list with one file more",
       [](Manifest& m) {
         m = delta_only_release();
         FileRecordMap more = runtime().descriptor.baseline_files;
         more["data/extra"] = FileRecord{kDigest, 1, false};
         m.delta_archive->base.inventory_sha256 = inventory_digest(more).value_or("");
       },
       invalid("deltaOnly base must identify the exact immutable baseline")},
      {"the baseline version itself", [](Manifest& m) { m.version = "1.0.0"; },
       invalid("update version equals baseline")},
      {"the baseline version, delta-only",
       [](Manifest& m) { m = delta_only_release(), m.version = "1.0.0"; },
       invalid("update version equals baseline")},
  };
  std::vector<bj::value> payloads;
  std::vector<Manifest> manifests;
  for (const Row& row : rows) {
    Manifest m = release();
    row.change(m);
    bj::value value = build_manifest_value(m);
    if (row.change_signed_text) row.change_signed_text(value.as_object());
    payloads.push_back(std::move(value));
  }
  const std::vector<SignedManifest> signed_manifests = sign(payloads);
  ASSERT_EQ(signed_manifests.size(), rows.size());
  const UpdateRuntime installed = runtime();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    SignedManifest s = signed_manifests[i];
    if (rows[i].change_after) rows[i].change_after(s);
    auto verified = verify_signed_manifest(installed, s);
    if (!rows[i].error) {
      EXPECT_TRUE(verified) << update_error_message(verified.error());
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error(), *rows[i].error) << update_error_message(verified.error());
    }
  }
}

TEST_F(SignedManifestTest, StoredPrettyAndTheUpdateChecksOwnBaseline) {
  Manifest baseline = release();
  baseline.version = "1.0.0";
  const std::vector<SignedManifest> s =
      sign({build_manifest_value(release()), build_manifest_value(baseline)});
  const UpdateRuntime installed = runtime();

  // Stored pretty-printed in a pointer file, it verifies as signed.
  TempDir dir;
  ASSERT_TRUE(write_pointer(dir / "active.json", Pointer{"1.1.0", "1.1.0-x", s[0]}));
  auto stored = read_pointer(dir / "active.json");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(verify_signed_manifest(installed, stored->manifest));

  EXPECT_EQ(verify_signed_manifest(installed, s[1]).error(),
            invalid("update version equals baseline"));
  EXPECT_TRUE(verify_signed_manifest(installed, s[1], true));
}

TEST_F(SignedManifestTest, TheSizeLimitComesBeforeTheSignature) {
  Manifest m = release();
  m.notes = "";
  const std::size_t base_size = signed_manifest_bytes(m)->size();
  m.notes = std::string(kMaxCanonicalManifestBytes - base_size, 'n');
  ASSERT_EQ(signed_manifest_bytes(m)->size(), kMaxCanonicalManifestBytes);
  Manifest over = m;
  over.notes->push_back('n');
  const std::vector<SignedManifest> s = sign({build_manifest_value(m), build_manifest_value(over)});
  EXPECT_TRUE(verify_signed_manifest(runtime(), s[0]));
  EXPECT_EQ(verify_signed_manifest(runtime(), s[1]).error(), invalid("manifest is too large"));
  SignedManifest unsigned_over{over, ""};
  EXPECT_EQ(verify_signed_manifest(runtime(), unsigned_over).error(),
            invalid("manifest is too large"));
}

// Only the one padded standard Base64 text of exactly 64 bytes is taken.
TEST_F(SignedManifestTest, SignatureTextsOtherThanTheCanonicalBase64AreRefused) {
  const SignedManifest good = sign({build_manifest_value(release())})[0];
  ASSERT_TRUE(verify_signed_manifest(runtime(), good));
  const std::string& text = good.signature;
  ASSERT_EQ(text.size(), 88U);
  ASSERT_TRUE(text.ends_with("=="));
  std::vector<std::uint8_t> bytes = common::text::base64_decode(text).value();
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The last significant character carries 2 bits; set one of its 4 unused ones.
  std::string stray = text;
  stray[85] = alphabet[(alphabet.find(text[85]) & 0x30) | 0x01];
  std::vector<std::uint8_t> short_bytes(bytes.begin(), bytes.end() - 1);
  std::vector<std::uint8_t> long_bytes = bytes;
  long_bytes.push_back(0);
  std::string url_safe = text;
  url_safe[0] = url_safe[0] == '-' ? '_' : '-';
  const std::vector<std::pair<const char*, std::string>> rows{
      {"no padding", text.substr(0, 86)},
      {"final line feed", text + "\n"},
      {"a space inside", text.substr(0, 40) + " " + text.substr(40)},
      {"URL-safe alphabet", url_safe},
      {"stray bits", stray},
      {"63 bytes", common::text::base64_encode(short_bytes)},
      {"65 bytes", common::text::base64_encode(long_bytes)},
      {"empty", ""},
  };
  for (const auto& [name, signature] : rows) {
    SCOPED_TRACE(name);
    SignedManifest s = good;
    s.signature = signature;
    auto verified = verify_signed_manifest(runtime(), s);
    ASSERT_FALSE(verified);
    EXPECT_EQ(update_error_message(verified.error()), "signature is missing or not trusted");
  }
}

// R = the identity point and S = k*a: openssl pkeyutl -verify (3.0) takes
// it, a strict verifier must not. So must S + L in place of S.
TEST_F(SignedManifestTest, ForgeriesThatALaxVerifierAcceptsAreRefused) {
  TempDir dir;
  testing::write_file(dir / "manifest.json", common::json::to_string(build_manifest_value(release())));
  testing::release_tool({"forge", (key_folder() / "key.pem").string(),
                         (dir / "manifest.json").string(), dir.path().string()});
  EXPECT_EQ(testing::run_quiet({"openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey",
                                (key_folder() / "public.pem").string(), "-in",
                                (dir / "canonical.bin").string(), "-sigfile",
                                (dir / "signature.bin").string()}),
            0);
  auto forged = parse_signed_manifest(testing::read_file(dir / "signed.json"));
  ASSERT_TRUE(forged);
  auto verified = verify_signed_manifest(runtime(), *forged);
  ASSERT_FALSE(verified);
  EXPECT_EQ(update_error_message(verified.error()), "signature is missing or not trusted");

  // S + L: the same point arithmetic, a non-canonical scalar.
  SignedManifest good = sign({build_manifest_value(release())})[0];
  std::vector<std::uint8_t> bytes = common::text::base64_decode(good.signature).value();
  const std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                  0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = bytes[32 + i] + order[i] + carry;
    bytes[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  good.signature = common::text::base64_encode(bytes);
  EXPECT_EQ(verify_signed_manifest(runtime(), good).error(), kSignature);
}

}  // namespace
}  // namespace brackmoor::updates
