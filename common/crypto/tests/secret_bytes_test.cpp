/*
 * Checks that key material is zeroed over the whole capacity of its buffer when it is destroyed,
 * wiped or replaced, and that a move hands the buffer over. The fixture installs record_wipe as
 * the observer, which notes the size and content of each zeroed buffer in g_wiped. Tests clear
 * that list just before the step they examine, so the entries left belong to that step.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto/crypto.h"

namespace brackmoor::common::crypto {
namespace {

struct Wiped {
  std::size_t size;
  bool all_zero;
};

// Global because WipeObserver is a plain function pointer and can carry no state of its own.
std::vector<Wiped> g_wiped;

void record_wipe(std::span<const std::uint8_t> zeroed) noexcept {
  // The content is judged here, during the call, since the buffer may be freed straight
  // afterwards.
  g_wiped.push_back({zeroed.size(), std::ranges::all_of(zeroed, [](std::uint8_t b) { return b == 0; })});
}

// Watches every wipe through the observer, so the buffers are checked while
// they are still owned.
class SecretBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_wiped.clear();
    previous_ = set_wipe_observer(&record_wipe);
  }
  // Puts the earlier observer back so that later tests do not write to g_wiped.
  void TearDown() override { set_wipe_observer(previous_); }

  // A secret whose spare capacity still holds secret bytes from a longer past.
  static std::vector<std::uint8_t> shrunk_secret() {
    std::vector<std::uint8_t> bytes(64, 0xA5);
    // Shrinking keeps the allocation: size is 16, capacity 64, and 48 bytes of 0xA5 remain past
    // the end.
    bytes.resize(16);
    return bytes;
  }

 private:
  WipeObserver previous_ = nullptr;
};

TEST_F(SecretBytesTest, DestructionZerosWholeCapacity) {
  {
    SecretBytes secret(shrunk_secret());
    ASSERT_EQ(secret.size(), 16u);
    EXPECT_TRUE(std::ranges::all_of(secret.bytes(), [](std::uint8_t b) { return b == 0xA5; }));
    // From here on, only the destructor at the closing brace can add an entry.
    g_wiped.clear();
  }
  ASSERT_EQ(g_wiped.size(), 1u);
  // 64 is the capacity; wiping only the 16 live bytes would report 16.
  EXPECT_EQ(g_wiped[0].size, 64u);
  EXPECT_TRUE(g_wiped[0].all_zero);
}

TEST_F(SecretBytesTest, WipeZerosAndEmpties) {
  SecretBytes secret(shrunk_secret());
  g_wiped.clear();
  secret.wipe();
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(secret.size(), 0u);
  // The destructor has not run yet, so this one entry comes from wipe itself.
  ASSERT_EQ(g_wiped.size(), 1u);
  EXPECT_EQ(g_wiped[0].size, 64u);
  EXPECT_TRUE(g_wiped[0].all_zero);
}

TEST_F(SecretBytesTest, TakingAVectorLeavesNothingInTheSource) {
  std::vector<std::uint8_t> source = shrunk_secret();
  SecretBytes secret(std::move(source));
  EXPECT_TRUE(source.empty());
  EXPECT_EQ(secret.size(), 16u);
}

TEST_F(SecretBytesTest, CopyingASpanKeepsTheBytes) {
  const std::vector<std::uint8_t> key{1, 2, 3, 4};
  SecretBytes secret{std::span<const std::uint8_t>(key)};
  EXPECT_TRUE(std::ranges::equal(secret.bytes(), key));
}

TEST_F(SecretBytesTest, MoveConstructionHandsOverWithoutWiping) {
  SecretBytes first(shrunk_secret());
  g_wiped.clear();
  SecretBytes second(std::move(first));
  // The buffer changed owner and still holds the live secret, so nothing may be zeroed.
  EXPECT_TRUE(g_wiped.empty());
  EXPECT_TRUE(first.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(second.size(), 16u);
}

TEST_F(SecretBytesTest, MoveAssignmentWipesTheReplacedSecret) {
  SecretBytes target(shrunk_secret());
  const std::vector<std::uint8_t> other{7, 7, 7};
  SecretBytes source{std::span<const std::uint8_t>(other)};
  g_wiped.clear();
  target = std::move(source);
  ASSERT_EQ(g_wiped.size(), 1u);
  // The wiped buffer is the target's old one of 64 bytes, not the 3 bytes that move in.
  EXPECT_EQ(g_wiped[0].size, 64u);
  EXPECT_TRUE(g_wiped[0].all_zero);
  EXPECT_TRUE(std::ranges::equal(target.bytes(), other));
  // The swap gives source the vector that the wipe had already emptied.
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
}

TEST_F(SecretBytesTest, WipeStringZerosWholeCapacity) {
  struct Case {
    const char* name;
    std::string text;
  };
  std::string shrunk(100, 'k');
  shrunk.resize(5);
  // An array, not an initializer list, so the strings keep their buffers.
  Case cases[] = {{"short", "pass"}, {"heap", std::string(40, 's')}, {"shrunk", std::move(shrunk)}};
  // Makes sure the third case really has spare capacity; otherwise it would test nothing beyond
  // the others.
  ASSERT_GE(cases[2].text.capacity(), 100u);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // wipe_string grows the text to this capacity before zeroing, so the observer must see exactly
    // this size.
    const std::size_t capacity = c.text.capacity();
    g_wiped.clear();
    wipe_string(c.text);
    EXPECT_TRUE(c.text.empty());
    ASSERT_EQ(g_wiped.size(), 1u);
    EXPECT_EQ(g_wiped[0].size, capacity);
    EXPECT_TRUE(g_wiped[0].all_zero);
  }
}

TEST(SecureZero, ZerosExactlyTheRange) {
  std::uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Covers indexes 2 to 5; the neighbours on both sides must keep their values.
  secure_zero(buffer + 2, 4);
  const std::uint8_t expected[8] = {1, 2, 0, 0, 0, 0, 7, 8};
  EXPECT_TRUE(std::ranges::equal(buffer, expected));
}

}  // namespace
}  // namespace brackmoor::common::crypto
