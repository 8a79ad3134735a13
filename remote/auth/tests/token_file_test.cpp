// remote-tokens.json through private storage in a scratch data folder: the
// tokens a run issued come back in the next run's state and authenticate
// there; what the file can't give stops the load with its own text.
#include "remote/auth/token_file.h"

#include "common/os/tests/temp_dir.h"
#include "remote/wire/json_out.h"
#include "remote/wire/readers.h"
#include "services/storage/private_storage.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace brackmoor::remote {
namespace token_file_test {

namespace fs = std::filesystem;
using common::os::testing::TempDir;
using common::os::testing::write_plain;

// Expiry times in these tests are written relative to this second, so that no result depends on
// the day the tests run.
constexpr std::uint64_t kNow = 1'800'000'000;

/// A clock that stands still at kNow, with a steady reading to match.
AuthClock still_clock() {
  // Read once and captured by value: each later reading gives the same instant, so no time passes
  // between issuing, saving and loading.
  const auto steady = std::chrono::steady_clock::now();
  return AuthClock{.steady = [steady] { return steady; }, .unix_seconds = [] { return kNow; }};
}

/// A pet:read token whose digest `tag` sets apart.
SavedToken pet_token(int tag, std::uint64_t expires_at) {
  // The scope is pet:read because it is accepted without a project, which lets the token pass the
  // load's checks as it stands.
  SavedToken token;
  token.digest.fill(0xa5);
  // The tag is split over two bytes because one byte can't tell 257 tokens apart: tag 256 gives 00
  // 01, while tag 0 gives 00 00.
  token.digest[0] = static_cast<std::uint8_t>(tag & 0xff);
  token.digest[1] = static_cast<std::uint8_t>(tag >> 8);
  token.principal.credential_id = Uuid::random_v4();
  token.principal.name = "Phone";
  token.principal.scopes = ScopeSet{Scope::PetRead};
  token.expires_at = expires_at;
  return token;
}

TEST(TokenFile, AMissingFileHoldsNoTokensAndAWrittenOneReadsBack) {
  TempDir data;
  EXPECT_EQ(read_remote_tokens(data.path()).value(), std::vector<SavedToken>{});

  const std::vector<SavedToken> tokens{pet_token(1, kNow + 60), pet_token(2, kNow + 120)};
  ASSERT_TRUE(write_remote_tokens(data.path(), tokens));
  EXPECT_EQ(read_remote_tokens(data.path()).value(), tokens);
  // Compact, as the token writer gives it, and private.
  std::string stored = services::read_private_file(data / std::string(kTokenFileName), kTokenFileLimit).value().value();
  EXPECT_EQ(stored, wire::write_saved_tokens(tokens));
  struct stat info {};
  ASSERT_EQ(::stat((data / std::string(kTokenFileName)).c_str(), &info), 0);
  // The mask drops the file type bits that stat also reports; what remains must be read and write
  // for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // An empty list is still a file: "[]".
  ASSERT_TRUE(write_remote_tokens(data.path(), {}));
  EXPECT_EQ(read_remote_tokens(data.path()).value(), std::vector<SavedToken>{});
  // A missing file reads back as an empty list too, so only this check shows that the file was
  // written.
  EXPECT_TRUE(fs::exists(data / std::string(kTokenFileName)));
}

TEST(TokenFile, ATokenIssuedInOneRunAuthenticatesInTheNext) {
  TempDir data;
  RemoteAuthState first(still_clock());
  auto issued = first.issue_token("Tablet", ScopeSet{Scope::ChatsRead, Scope::ProjectsRead}, {"p1"}, kTokenLifetime);
  ASSERT_TRUE(issued);
  // The file is the only link between the two states: next is built from the folder and never sees
  // first.
  ASSERT_TRUE(write_remote_tokens(data.path(), first.collect_live_tokens()));

  auto next = load_remote_auth_state(data.path(), still_clock());
  ASSERT_TRUE(next) << next.error().text();
  auto who = (*next)->authenticate("Bearer " + issued->token, std::nullopt, std::nullopt);
  ASSERT_TRUE(who);
  EXPECT_EQ(who->principal.credential_id, issued->id);
  EXPECT_EQ(who->principal.name, "Tablet");
  // Listed in another order than at the issue, as a scope set compares by content.
  EXPECT_EQ(who->principal.scopes, (ScopeSet{Scope::ProjectsRead, Scope::ChatsRead}));
  EXPECT_EQ(who->principal.project_ids, (std::set<std::string, std::less<>>{"p1"}));
  EXPECT_FALSE(who->via_session);
  // Nothing else gets in.
  EXPECT_FALSE((*next)->authenticate("Bearer " + issued->token + "0", std::nullopt, std::nullopt));
}

TEST(TokenFile, WhatTheFileCantGiveStopsTheLoadWithItsOwnText) {
  std::vector<SavedToken> crowd;
  // One token over the 256 a state takes. The text must still fit within kTokenFileLimit, or the
  // read would refuse it first with a different message.
  for (int i = 0; i < 257; ++i) crowd.push_back(pet_token(i, kNow + 3600));
  std::vector<SavedToken> unchecked{pet_token(9, kNow + 3600)};
  // The writer does not check tokens, so this one is stored and parsed, and is refused only when
  // the state loads it.
  unchecked[0].principal.scopes = ScopeSet{Scope::ChatsRead};  // chats:read needs a project
  const std::string malformed = R"([{"digest":"00"}])";

  struct Case {
    const char* name;
    std::string contents;  ///< the file's bytes; empty: a folder stands there
    std::string expected;
  };
  // The first two texts are taken from the reader itself, so the rows test that its message
  // arrives unchanged, not how it is worded. The oversized file is all spaces and must fail on its
  // size, before any parsing.
  const Case cases[] = {
      {"not JSON", "[", wire::read_saved_tokens("[").error()},
      {"a malformed entry", malformed, wire::read_saved_tokens(malformed).error()},
      {"over the limit", std::string(kTokenFileLimit + 1, ' '), std::string(services::kInvalidPrivateFileText)},
      {"a folder", "", std::string(services::kInvalidPrivateFileText)},
      {"more than 256 tokens", wire::write_saved_tokens(crowd), "capacity (503 Service Unavailable)"},
      {"a token failing the checks", wire::write_saved_tokens(unchecked), "invalid_input (400 Bad Request)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that no file or directory is left over from the one before.
    TempDir data;
    const fs::path file = data / std::string(kTokenFileName);
    if (c.contents.empty()) {
      fs::create_directory(file);
    } else {
      write_plain(file, c.contents);
    }
    auto loaded = load_remote_auth_state(data.path(), still_clock());
    ASSERT_FALSE(loaded);
    EXPECT_FALSE(loaded.error().text().empty());
    // The kind is invalid even where the read failed with a storage error, since the load wraps
    // the text anew.
    EXPECT_EQ(loaded.error(), common::CoreError::invalid(c.expected));
  }
}

TEST(TokenFile, ALinkInPlaceOfTheFileIsRefusedBothWays) {
  TempDir data;
  // The target holds a valid empty list, so following the link would succeed; the refusal can only
  // come from the link itself.
  write_plain(data / "elsewhere.json", "[]");
  fs::create_symlink(data / "elsewhere.json", data / std::string(kTokenFileName));
  EXPECT_EQ(read_remote_tokens(data.path()).error(),
            common::CoreError::storage(std::string(services::kInvalidPrivateFileText)));
  EXPECT_EQ(write_remote_tokens(data.path(), {pet_token(3, kNow + 5)}).error(),
            common::CoreError::storage(std::string(services::kInvalidPrivateFileText)));
  // The link's target is untouched.
  std::string kept = services::read_private_file(data / "elsewhere.json", kTokenFileLimit).value().value();
  EXPECT_EQ(kept, "[]");
}

TEST(TokenFile, ExpiredTokensAreDroppedAtTheLoad) {
  TempDir data;
  // The first token expires exactly at the clock's second and already counts as expired; the
  // second has 30 seconds left. The load succeeds without the first instead of failing.
  const std::vector<SavedToken> tokens{pet_token(1, kNow), pet_token(2, kNow + 30)};
  ASSERT_TRUE(write_remote_tokens(data.path(), tokens));
  auto loaded = load_remote_auth_state(data.path(), still_clock());
  ASSERT_TRUE(loaded) << loaded.error().text();
  const std::vector<SavedToken> live = (*loaded)->collect_live_tokens();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].principal.credential_id, tokens[1].principal.credential_id);
  // The expiry is kept as the saved absolute time; loading does not renew it.
  EXPECT_EQ(live[0].expires_at, kNow + 30);
}

}  // namespace token_file_test
}  // namespace brackmoor::remote
