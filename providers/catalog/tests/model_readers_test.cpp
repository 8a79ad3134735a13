/*
 * Checks how the catalog readers turn loosely shaped JSON replies into model records. The two
 * model tests compare serialised text, so member order and filled-in defaults count as much as the
 * values. The Ollama test works through a table of small replies and ends with percent encoding.
 * Table loops print the input of a failing case, since the checking line alone would not tell
 * which one it was.
 */
#include "providers/catalog/model_readers.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace brackmoor::providers {
namespace {

using common::json::to_string;
using common::testing::parse;

TEST(ModelInfoReaderTest, TheFiveMembersAreTypedAndTheRestKeptInOrder) {
  auto read = model_info_from_json(parse(R"({"effortSource":"x","id":"m","contextWindow":128000,"z":1})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(to_string(*read),
            R"({"id":"m","name":"","efforts":[],"contextWindow":128000.0,"tools":true,"effortSource":"x","z":1})");
  // A null contextWindow is kept as null, while a missing one also reads as null in the case above
  // only if it is absent there, so this pins the explicit form.
  EXPECT_EQ(to_string(*model_info_from_json(parse(R"({"id":"m","contextWindow":null})"))),
            R"({"id":"m","name":"","efforts":[],"contextWindow":null,"tools":true})");
  // Absent and null differ here: a missing name becomes "" and missing efforts become [], but null
  // for either is refused. The id has no default.
  for (const char* bad : {R"({"id":"m","tools":"yes"})", R"({"id":"m","efforts":[1]})", R"({"id":"m","efforts":null})",
                          R"({"id":"m","name":null})", R"({"name":"m"})", R"([])"}) {
    EXPECT_FALSE(model_info_from_json(parse(bad))) << bad;
  }
  EXPECT_EQ(model_info_from_json(parse(R"({"name":"m"})")).error(), "missing field `id`");
}

TEST(DevinModelListTest, ListsAreFoundDeduplicatedAndNamed) {
  // The second "a" is dropped as a duplicate, and the empty id and the 7 are skipped without
  // failing the list, which leaves two models.
  auto read = read_devin_model_list(parse(R"(["a","a",{"modelId":"b","displayName":"B","x":1},{"id":""},7])"));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ(to_string((*read)[0]), R"({"id":"a","name":"a","tools":true})");
  // The members of the entry stay in front as they came; the derived id, name and tools follow
  // them.
  EXPECT_EQ(to_string((*read)[1]), R"({"modelId":"b","displayName":"B","x":1,"id":"b","name":"B","tools":true})");
  struct Case {
    std::string value;
    std::uint8_t kind;
  };
  // Ids m0 to m20000 are all distinct, so deduplication cannot shorten the list before its length
  // is judged.
  std::string many = "[";
  for (int i = 0; i < 20'001; ++i) many += (i ? ",\"m" : "\"m") + std::to_string(i) + "\"";
  many += "]";
  // An empty data array means sign-in even beside an unusable models member. In the last case the
  // 501-letter id and the id with a line break are both unusable, so that list counts as empty
  // too.
  const Case failures[] = {
      {R"({"models":"x","data":[]})", kProviderErrorSignIn},
      {R"({"models":"x"})", kProviderErrorProtocol},
      {many, kProviderErrorProtocol},
      {"[\"" + std::string(501, 'a') + "\",\"a\\nb\"]", kProviderErrorSignIn},
  };
  for (const Case& c : failures) {
    auto failed = read_devin_model_list(parse(c.value));
    ASSERT_FALSE(failed) << c.value.substr(0, 40);
    EXPECT_EQ(failed.error().kind, c.kind) << c.value.substr(0, 40);
  }
  EXPECT_EQ(read_devin_model_list(parse(R"({"models":"x"})")).error().message, "Devin returned an unsupported model list.");
  EXPECT_EQ(read_devin_model_list(parse(R"({"data":[]})")).error().message,
            "Devin reported no available models. Check your Devin account and CLI sign-in.");
}

TEST(OllamaReadersTest, ContextLengthsAndCompletionCapability) {
  struct Case {
    const char* reply;
    std::optional<std::uint64_t> expected;
  };
  // Without a usable architecture name, a single matching key is still found. Two candidates, a
  // prefix that is empty or has an inner dot, and the non-integer 8192.0 give nothing.
  const Case cases[] = {
      {R"({"model_info":{"general.architecture":"llama","llama.context_length":8192}})", 8192},
      {R"({"model_info":{"general.architecture":"","qwen2.context_length":4096},"details":{"family":"qwen2"}})", 4096},
      {R"({"model_info":{"general.architecture":true,"undefined.context_length":5}})", 5},
      {R"({"model_info":{"general.architecture":true,"a.context_length":7}})", 7},
      {R"({"model_info":{"a.context_length":4096,"b.context_length":8192}})", std::nullopt},
      {R"({"model_info":{"a.b.context_length":4096,".context_length":5}})", std::nullopt},
      {R"({"model_info":{"general.architecture":"llama","llama.context_length":8192.0}})", std::nullopt},
      {R"({"details":{"family":"llama"}})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ollama_context_length(parse(c.reply)), c.expected) << c.reply;
  // An empty capability list lacks completion, but a reply with no list at all is not held to lack
  // it.
  EXPECT_TRUE(lacks_completion_capability(parse(R"({"capabilities":[]})")));
  EXPECT_TRUE(lacks_completion_capability(parse(R"({"capabilities":["embedding"]})")));
  EXPECT_FALSE(lacks_completion_capability(parse(R"({"capabilities":["completion","tools"]})")));
  EXPECT_FALSE(lacks_completion_capability(parse(R"({"name":"x"})")));
  // Encoding works byte by byte, so the two UTF-8 bytes of one accented letter become two escapes.
  EXPECT_EQ(percent_encode_component("a b/c?d=\xc3\xa9~"), "a%20b%2Fc%3Fd%3D%C3%A9~");
  EXPECT_EQ(percent_encode_component("m/1 x"), "m%2F1%20x");
  EXPECT_EQ(percent_encode_component("!'()*-._"), "!'()*-._");
}

}  // namespace
}  // namespace brackmoor::providers
