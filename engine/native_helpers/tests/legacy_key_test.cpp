#include "engine/native_helpers/legacy_key.h"

#include "common/text/base64.h"
#include "engine/tests/support/native_helper_fixture.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

namespace brackmoor::engine::native_helpers_unit::testing {

using namespace engine::testing;

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using common::CoreErrorKind;

/// The "encrypted_key" text of a protected blob: Base64 of "DPAPI" and the blob.
std::string encrypted_key_of(std::string_view blob) { return common::text::base64_encode("DPAPI" + std::string(blob)); }

std::string local_state_with(std::string_view encrypted_key) {
  return R"({"profile":{"name":"x"},"os_crypt":{"encrypted_key":")" + std::string(encrypted_key) + R"("}})";
}

class LegacyKeyTest : public NativeHelperTest {
 protected:
  fs::path local_state() const { return folder / "Local State"; }
  void write_local_state(const std::string& text) { std::ofstream(local_state(), std::ios::binary) << text; }
  common::Result<common::crypto::SecretBytes> read_key() {
    return run(native_helpers_unit::read_legacy_key(helpers(with_time_limit(native_helpers_unit::kHelperModeRows, std::chrono::seconds(5)))));
  }
};

TEST_F(LegacyKeyTest, WithoutLocalStateItAsksToUnlockTheOriginalKeyringAndNoHelperStarts) {
  auto key = read_key();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind(), CoreErrorKind::Service);
  EXPECT_EQ(key.error().display(), native_helpers_unit::kUnlockOriginalKeyringText);
  EXPECT_TRUE(records().empty());
}

// The file is opened without following a link and checked as opened: only a
// regular file of at most 64,000 bytes is read, and a FIFO never blocks.
TEST_F(LegacyKeyTest, OnlyARegularFileWithinTheLimitIsRead) {
  const std::string valid = local_state_with(encrypted_key_of("blob"));
  fs::create_directory(folder / "elsewhere");
  std::ofstream(folder / "elsewhere" / "state", std::ios::binary) << valid;
  struct Case {
    const char* name;
    std::function<void()> make;
    bool reaches_helper;
  };
  const std::vector<Case> cases{
      {"exactly 64,000 bytes", [&] { write_local_state(valid + std::string(64'000 - valid.size(), ' ')); }, true},
      {"64,001 bytes", [&] { write_local_state(valid + std::string(64'001 - valid.size(), ' ')); }, false},
      {"a folder", [&] { fs::create_directory(local_state()); }, false},
      {"a link to a valid file", [&] { fs::create_symlink(folder / "elsewhere" / "state", local_state()); }, false},
      {"a dangling link", [&] { fs::create_symlink(folder / "missing", local_state()); }, false},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(local_state().c_str(), 0600), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(local_state());
    c.make();
    const auto before = records().size();
    auto key = read_key();
    ASSERT_FALSE(key);
    if (c.reaches_helper) {
      // The shell's legacy-key mode always fails on this platform.
      EXPECT_EQ(key.error().kind(), CoreErrorKind::Service);
      EXPECT_EQ(key.error().display(), native_helpers_unit::kUnlockOriginalKeyringText);
      EXPECT_EQ(records().size(), before + 1);
    } else {
      EXPECT_EQ(key.error().kind(), CoreErrorKind::Invalid);
      EXPECT_EQ(key.error().display(), native_helpers_unit::kInvalidLegacyMetadataText);
      EXPECT_EQ(records().size(), before);
    }
  }
}

TEST_F(LegacyKeyTest, TheProtectedKeyMustBeBase64OfDpapiAndABlob) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> request;  // what the helper is sent; nothing: refused first
    CoreErrorKind kind;
    const char* failure;  // nullptr: the JSON reader's text
  };
  const std::vector<Case> cases{
      {"not JSON", "{\"os_crypt\":", std::nullopt, CoreErrorKind::Storage, nullptr},
      {"no os_crypt", R"({"other":{}})", std::nullopt, CoreErrorKind::Invalid, native_helpers_unit::kLegacyKeyNotFoundText},
      {"os_crypt without encrypted_key", R"({"os_crypt":{}})", std::nullopt, CoreErrorKind::Invalid,
       native_helpers_unit::kLegacyKeyNotFoundText},
      {"os_crypt not an object", R"({"os_crypt":"x"})", std::nullopt, CoreErrorKind::Invalid,
       native_helpers_unit::kLegacyKeyNotFoundText},
      {"encrypted_key a number", R"({"os_crypt":{"encrypted_key":7}})", std::nullopt, CoreErrorKind::Invalid,
       native_helpers_unit::kLegacyKeyNotFoundText},
      {"not Base64", local_state_with("!!!!"), std::nullopt, CoreErrorKind::Invalid, native_helpers_unit::kLegacyKeyNotFoundText},
      {"DPAPI and a text", local_state_with("RFBBUElibG9i"), R"({"data":"YmxvYg=="})", CoreErrorKind::Service,
       native_helpers_unit::kUnlockOriginalKeyringText},
      {"unpadded", local_state_with("RFBBUElibG9iYg"), std::nullopt, CoreErrorKind::Invalid,
       native_helpers_unit::kLegacyKeyNotFoundText},
      {"four prefix bytes", local_state_with(common::text::base64_encode("DPAP")), std::nullopt,
       CoreErrorKind::Invalid, native_helpers_unit::kLegacyKeyNotFoundText},
      {"another prefix", local_state_with(common::text::base64_encode("DPAPXblob")), std::nullopt,
       CoreErrorKind::Invalid, native_helpers_unit::kLegacyKeyNotFoundText},
      {"DPAPI alone", local_state_with(encrypted_key_of("")), R"({"data":""})", CoreErrorKind::Service,
       native_helpers_unit::kUnlockOriginalKeyringText},
      {"DPAPI and a blob", local_state_with(encrypted_key_of(std::string("\x01\x02\xff", 3))),
       R"({"data":"AQL/"})", CoreErrorKind::Service, native_helpers_unit::kUnlockOriginalKeyringText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_local_state(c.file);
    const auto before = records().size();
    auto key = read_key();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind(), c.kind);
    if (c.failure != nullptr) {
      EXPECT_EQ(key.error().display(), c.failure);
    }
    auto runs = records();
    if (c.request) {
      ASSERT_EQ(runs.size(), before + 1);
      EXPECT_EQ(runs.back().at("request").as_string(), *c.request);
      EXPECT_EQ(runs.back().at("args"), bj::array{"--legacy-key"});
    } else {
      EXPECT_EQ(runs.size(), before);
    }
  }
}

TEST_F(LegacyKeyTest, EveryHelperFailureAsksToUnlockTheOriginalKeyring) {
  write_local_state(local_state_with(encrypted_key_of("blob")));
  const std::vector<std::pair<const char*, bj::object>> cases{
      {"the shell's own refusal", bj::object{}},
      {"exit 1 after a key", {{"reply", R"({"key":"AAECAw=="})"}, {"exit", 1}}},
      {"invalid reply", {{"reply", R"({"key":)"}}},
      {"reply over the limit", {{"reply", R"({"key":"AAECAw=="})"}, {"pad_to", 64'001}}},
      {"no answer in time", {{"sleep", 3600}}},
  };
  for (const auto& [name, mode_script] : cases) {
    SCOPED_TRACE(name);
    script(bj::object{{"--legacy-key", mode_script}});
    auto key = read_key();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind(), CoreErrorKind::Service);
    EXPECT_EQ(key.error().display(), native_helpers_unit::kUnlockOriginalKeyringText);
  }
  EXPECT_TRUE(all_runs_gone(records()));
}

TEST_F(LegacyKeyTest, TheRepliedKeyIsDecodedAndEveryCopyOfItsTextWiped) {
  write_local_state(local_state_with(encrypted_key_of("blob")));
  // 32 bytes: 44 characters of Base64.
  const std::string key_text = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  struct Case {
    const char* name;
    std::string reply;
    const char* failure;
  };
  const std::vector<Case> cases{
      {"a 32-byte key", R"({"key":")" + key_text + R"("})", nullptr},
      {"empty key", R"({"key":""})", native_helpers_unit::kLegacyKeyUnavailableText},
      {"no key", R"({})", native_helpers_unit::kLegacyKeyUnavailableText},
      {"key not text", R"({"key":7})", native_helpers_unit::kLegacyKeyUnavailableText},
      {"reply not an object", R"(["AAAA"])", native_helpers_unit::kLegacyKeyUnavailableText},
      {"outside the alphabet", R"({"key":"AAEC@wQF"})", native_helpers_unit::kInvalidProtectedKeyText},
      {"unpadded", R"({"key":"AAECAw"})", native_helpers_unit::kInvalidProtectedKeyText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(bj::object{{"--legacy-key", bj::object{{"reply", c.reply + "\n"}}}});
    const auto before = wipes().size();
    auto key = read_key();
    if (c.failure == nullptr) {
      ASSERT_TRUE(key) << key.error().display();
      std::vector<std::uint8_t> expected(32);
      for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i);
      EXPECT_EQ(std::vector<std::uint8_t>(key->bytes().begin(), key->bytes().end()), expected);
      // The reply's own string and the copy that was decoded, each zeroed;
      // the runner's request and reply buffers are larger.
      auto seen = wipes();
      const auto key_sized = std::count_if(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end(),
                                           [&](const ObservedWipe& wipe) {
                                             return wipe.zeroed && wipe.size >= key_text.size() && wipe.size < 64;
                                           });
      EXPECT_EQ(key_sized, 2);
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().kind(), CoreErrorKind::Invalid);
      EXPECT_EQ(key.error().display(), c.failure);
    }
  }
}

}  // namespace
}  // namespace brackmoor::engine::native_helpers_unit::testing
