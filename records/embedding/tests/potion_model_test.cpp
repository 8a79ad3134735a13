/*
 * Damages copies of the synthetic embedding model and checks how the loader refuses each, then
 * checks variations that must still load. The helpers near the top return functions that rewrite
 * one file of a folder when they are called later. A case copies the fixture to a folder of its
 * own, applies such a function, computes the digests of what is there now, and only then loads.
 * That order lets a damaged file pass the digest comparison and reach the check behind it. One
 * further test keeps the compiled digests to show that they refuse changed bytes.
 */
#include "records/embedding/potion_model.h"

#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "records/embedding/tests/support/potion_fixture_files.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace brackmoor::records {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using common::os::testing::TempDir;
using testing::copy_fixture;
using testing::pins_of;

// A path that cannot be opened gives an empty string and no error.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Removing first gives the path a new file, so the bytes cannot be written through a link that
// stood there.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::remove(path);
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

/// Edits the parsed tokenizer.json and writes it back.
std::function<void(const fs::path&)> edit_tokenizer(std::function<void(bj::object&)> edit) {
  // The lambda runs later, so it holds `edit` by value. It returns void because ASSERT_TRUE leaves
  // the function with a plain return. The edit works on parsed JSON, so the file stays well-formed
  // and the loader has to refuse its layout, not its syntax.
  return [edit](const fs::path& folder) {
    auto parsed = common::json::parse(file_text(folder / "tokenizer.json"));
    ASSERT_TRUE(parsed);
    edit(parsed->as_object());
    write_file(folder / "tokenizer.json", common::json::to_string(*parsed));
  };
}

// Works on the raw text, which can give an object the same key twice; a bj::object holds a key
// once, so edit_tokenizer cannot build that file. Only the first match is replaced, and the test
// fails when there is none, so a search text that no longer fits the fixture is noticed.
std::function<void(const fs::path&)> replace_in_tokenizer(std::string from, std::string to) {
  return [from, to](const fs::path& folder) {
    std::string text = file_text(folder / "tokenizer.json");
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
    write_file(folder / "tokenizer.json", text);
  };
}

/// A model.safetensors with this header text and `data` bytes of matrix.
std::string tensor_file(const std::string& header, std::size_t data, std::uint64_t declared = 0) {
  std::string bytes(8, '\0');
  // `declared` lets the length field disagree with the header: tensor_file("{}", 0, 100) makes a
  // 10-byte file that announces a 100-byte header. Zero stands for the real size, so a length
  // field of 0 comes only from an empty header.
  const std::uint64_t length = declared != 0 ? declared : header.size();
  // The length takes 8 bytes, lowest first: 1,000,001 is 0x0F4241 and is written as 41 42 0F, then
  // five zero bytes.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  bytes += header;
  bytes.append(data, '\0');
  return bytes;
}

// The offsets count from the start of the data section, and the end is the matrix size in bytes:
// 29,528 rows × 64 values × 4 bytes = 7,559,168.
constexpr const char* kGoodHeader =
    R"({"embeddings":{"dtype":"F32","shape":[29528,64],"data_offsets":[0,7559168]}})";

std::function<void(const fs::path&)> tensor(std::string bytes) {
  return [bytes](const fs::path& folder) { write_file(folder / "model.safetensors", bytes); };
}

// Replaces the whole configuration, so a key left out of `text` is missing from the file too.
std::function<void(const fs::path&)> config(std::string text) {
  return [text](const fs::path& folder) { write_file(folder / "config.json", text); };
}

// One change that must make the load fail. `change` gets a folder with a fresh copy of the
// fixture, `why` names the case in failure output, and `error` is the complete text expected.
struct RefusalCase {
  const char* why;
  std::function<void(const fs::path&)> change;
  std::string error;  // empty: the JSON reader's own message
};

// GoogleTest builds a new object of this class for each test, so no two tests share a temporary
// folder.
class PotionModelTest : public ::testing::Test {
 public:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running; without a fixture folder there is nothing
    // to copy or load.
    if (testing::potion_fixture_folder().empty()) GTEST_SKIP() << "this build pins no synthetic embedding model";
  }
  TempDir dir_;
};

TEST_F(PotionModelTest, TheFixtureLoadsWithItsCompiledPins) {
  const PotionModel& model = testing::fixture_model();
  EXPECT_EQ(model.matrix.size(), kPotionVocabularySize * kPotionWidth);
  EXPECT_EQ(model.vocabulary.size(), kPotionVocabularySize);
  EXPECT_EQ(model.vocabulary.at("[UNK]"), model.unknown_id);
  EXPECT_TRUE(model.special[model.unknown_id]);
  // A leading bracket alone does not make a token special: "[" is ordinary punctuation that typed
  // text can produce.
  EXPECT_FALSE(model.special[model.vocabulary.at("[")]);
  EXPECT_FALSE(model.special[model.vocabulary.at("note")]);
  EXPECT_TRUE(model.strip_accents);
}

TEST_F(PotionModelTest, EachFaultOfTheFilesFailsTheLoadWithItsText) {
  std::string nested;
  // The brackets balance, so the syntax is valid and the depth is what the JSON reader has to
  // refuse. A header that is merely no object gets the loader's own text instead.
  for (int i = 0; i < 200; ++i) nested += "[";
  for (int i = 0; i < 200; ++i) nested += "]";
  std::string nan_matrix = tensor_file(kGoodHeader, kPotionMatrixBytes);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Skips the 8 length bytes, the header and 1,000 floats, so the NaN lands in row 15, column 40
  // (15 × 64 + 40 = 1,000), where a check of only the first or last value would miss it. memcpy is
  // used because this address need not be aligned for a float.
  std::memcpy(nan_matrix.data() + 8 + std::strlen(kGoodHeader) + 4 * 1000, &nan, 4);
  // Several cases sit one step past what is accepted: 8,500,001 bytes, 101 characters, or id 29528
  // when the last row is 29527. The values 64.0 and 3.0 are refused although they are whole,
  // because JSON holds them as doubles. Renaming "[UNK]" keeps the count at 29,528 entries, so the
  // size check passes and the later check for the unknown token answers.
  const std::vector<RefusalCase> cases = {
      {"a tensor file over its size", tensor(std::string(8'500'001, '\0')),
       "Pinned Potion asset is not a bounded regular file"},
      {"a link in place of the tokenizer",
       [](const fs::path& folder) {
         fs::rename(folder / "tokenizer.json", folder / "real.json");
         fs::create_symlink(folder / "real.json", folder / "tokenizer.json");
       },
       "Pinned Potion asset is not a bounded regular file"},
      {"a FIFO in place of the configuration, never waited on",
       [](const fs::path& folder) {
         fs::remove(folder / "config.json");
         ASSERT_EQ(::mkfifo((folder / "config.json").c_str(), 0600), 0);
       },
       "Pinned Potion asset is not a bounded regular file"},
      {"a folder in place of the tensor file",
       [](const fs::path& folder) {
         fs::remove(folder / "model.safetensors");
         fs::create_directory(folder / "model.safetensors");
       },
       "Pinned Potion asset is not a bounded regular file"},
      {"a missing file", [](const fs::path& folder) { fs::remove(folder / "config.json"); }, "No such file or directory"},
      {"fewer than 8 bytes", tensor("1234567"), "Pinned Potion tensor is truncated"},
      {"a header length of 2^63", tensor(tensor_file(kGoodHeader, kPotionMatrixBytes, 1ULL << 63)),
       "Pinned Potion tensor header is invalid"},
      {"a header length of 1,000,001", tensor(tensor_file(std::string(1'000'001, ' '), 0)),
       "Pinned Potion tensor header is invalid"},
      {"a header length of 0", tensor(tensor_file("", 10, 0)), "Pinned Potion tensor header is invalid"},
      {"a header longer than the file", tensor(tensor_file("{}", 0, 100)), "Pinned Potion tensor header is invalid"},
      {"a header that is no JSON", tensor(tensor_file("{nope", kPotionMatrixBytes)), ""},
      {"a header nested 200 levels", tensor(tensor_file(nested, kPotionMatrixBytes)), ""},
      {"a header that is no object", tensor(tensor_file("[1]", kPotionMatrixBytes)),
       "Pinned Potion tensor header is invalid"},
      {"no tensor", tensor(tensor_file(R"({"__metadata__":{"format":"pt"}})", kPotionMatrixBytes)),
       "Pinned Potion embedding matrix is missing"},
      {"another dtype",
       tensor(tensor_file(R"({"e":{"dtype":"F16","shape":[29528,64],"data_offsets":[0,7559168]}})", kPotionMatrixBytes)),
       "Pinned Potion tensor dtype is invalid"},
      {"another shape",
       tensor(tensor_file(R"({"e":{"dtype":"F32","shape":[29528,65],"data_offsets":[0,7559168]}})", kPotionMatrixBytes)),
       "Pinned Potion tensor layout is invalid"},
      {"two tensors, both correct",
       tensor(tensor_file(R"({"a":{"dtype":"F32","shape":[29528,64],"data_offsets":[0,7559168]},)"
                          R"("b":{"dtype":"F32","shape":[29528,64],"data_offsets":[0,7559168]}})",
                          kPotionMatrixBytes)),
       "Pinned Potion tensor layout is invalid"},
      {"an offset that is no integer",
       tensor(tensor_file(R"({"e":{"dtype":"F32","shape":[29528,64],"data_offsets":[0,"7559168"]}})", kPotionMatrixBytes)),
       "Pinned Potion embedding matrix layout is invalid"},
      {"one byte more than the matrix", tensor(tensor_file(kGoodHeader, kPotionMatrixBytes + 1)),
       "Pinned Potion embedding matrix layout is invalid"},
      {"a NaN in the matrix", tensor(nan_matrix), "Pinned Potion embedding matrix contains invalid values"},
      {"hidden_dim 64.0", config(R"({"model_type":"model2vec","hidden_dim":64.0,"normalize":true})"),
       "Pinned Potion model configuration is invalid"},
      {"normalize missing", config(R"({"model_type":"model2vec","hidden_dim":64})"),
       "Pinned Potion model configuration is invalid"},
      {"configuration no JSON", config("{"), ""},
      {"no normalizer", edit_tokenizer([](bj::object& t) { t.erase("normalizer"); }),
       "Pinned Potion tokenizer normalizer is missing"},
      {"no model", edit_tokenizer([](bj::object& t) { t.erase("model"); }), "Pinned Potion tokenizer model is missing"},
      {"lowercase off", edit_tokenizer([](bj::object& t) { t["normalizer"].as_object()["lowercase"] = false; }),
       "Pinned Potion tokenizer layout is invalid"},
      {"another pre-tokenizer",
       edit_tokenizer([](bj::object& t) { t["pre_tokenizer"] = bj::object{{"type", "Whitespace"}}; }),
       "Pinned Potion tokenizer layout is invalid"},
      {"101 characters a word",
       edit_tokenizer([](bj::object& t) { t["model"].as_object()["max_input_chars_per_word"] = 101; }),
       "Pinned Potion tokenizer layout is invalid"},
      {"strip_accents \"yes\"",
       edit_tokenizer([](bj::object& t) { t["normalizer"].as_object()["strip_accents"] = "yes"; }),
       "Pinned Potion accent normalization is invalid"},
      {"vocabulary not an object", edit_tokenizer([](bj::object& t) { t["model"].as_object()["vocab"] = bj::array(); }),
       "Pinned Potion vocabulary is missing"},
      {"29,527 entries", edit_tokenizer([](bj::object& t) { t["model"].as_object()["vocab"].as_object().erase("[unused7]"); }),
       "Pinned Potion vocabulary size is invalid"},
      {"an id of 29528", edit_tokenizer([](bj::object& t) { t["model"].as_object()["vocab"].as_object()["[unused7]"] = 29528; }),
       "Pinned Potion vocabulary ID is out of range"},
      {"an id of -1", edit_tokenizer([](bj::object& t) { t["model"].as_object()["vocab"].as_object()["[unused7]"] = -1; }),
       "Pinned Potion vocabulary ID is invalid"},
      {"an id of 3.0", edit_tokenizer([](bj::object& t) { t["model"].as_object()["vocab"].as_object()["[unused7]"] = 3.0; }),
       "Pinned Potion vocabulary ID is invalid"},
      {"a repeated id", edit_tokenizer([](bj::object& t) { t["model"].as_object()["vocab"].as_object()["[unused7]"] = 3; }),
       "Pinned Potion vocabulary ID is out of range"},
      {"a repeated token", replace_in_tokenizer("\"[unused8]\":", "\"[unused7]\":"),
       "Pinned Potion vocabulary ID is out of range"},
      {"no [UNK]", replace_in_tokenizer("\"[UNK]\":", "\"[UNK2]\":"), "Pinned Potion vocabulary is incomplete"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A numbered folder for each case keeps leftovers such as a link or a FIFO away from the next
    // one.
    const fs::path folder = dir_.path() / ("case" + std::to_string(n++));
    copy_fixture(folder);
    c.change(folder);
    // The digests are taken after the change. Taken before it, an altered file would fail as a
    // hash mismatch and the check under test would not be reached.
    const PotionPins pins = pins_of(folder);
    auto loaded = load_potion_model(folder, pins);
    ASSERT_FALSE(loaded);
    // Syntax errors carry the JSON reader's wording, so these cases only require some text without
    // the loader's own prefix.
    if (c.error.empty()) {
      EXPECT_FALSE(loaded.error().text().starts_with("Pinned Potion")) << loaded.error().text();
      EXPECT_FALSE(loaded.error().text().empty());
    } else {
      EXPECT_EQ(loaded.error(), common::CoreError::storage(std::string(c.error)));
    }
  }
}

TEST_F(PotionModelTest, AccentSettingsAndMetadataThatLoad) {
  struct Case {
    const char* why;
    std::function<void(const fs::path&)> change;
    bool strip_accents;
  };
  // The first case changes nothing and so reads the setting the fixture itself carries. Missing
  // and null both mean on; false turns it off.
  const std::vector<Case> cases = {
      {"strip_accents null", [](const fs::path&) {}, true},
      {"strip_accents missing", edit_tokenizer([](bj::object& t) { t["normalizer"].as_object().erase("strip_accents"); }),
       true},
      {"strip_accents false", edit_tokenizer([](bj::object& t) { t["normalizer"].as_object()["strip_accents"] = false; }),
       false},
      {"a header with metadata",
       [](const fs::path& folder) {
         std::string bytes = file_text(folder / "model.safetensors");
         std::uint64_t length = 0;
         // Decodes the length from the highest byte down: the bytes 2C 01 and six zeros give 1,
         // then 1 × 256 + 44 = 300. Without the cast to unsigned char, a negative char would be
         // sign-extended and set all the higher bits.
         for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
         // The old matrix starts at 8 + length and moves unchanged behind the longer header. Its
         // offsets still fit, because they count from the data section and not from the start of
         // the file.
         write_file(folder / "model.safetensors",
                    tensor_file(R"({"__metadata__":{"format":"pt"},)" + std::string(kGoodHeader).substr(1), 0) +
                        bytes.substr(8 + length));
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path folder = dir_.path() / ("ok" + std::to_string(n++));
    copy_fixture(folder);
    c.change(folder);
    auto loaded = load_potion_model(folder, pins_of(folder));
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->strip_accents, c.strip_accents);
  }
}

TEST_F(PotionModelTest, OnlyThePinnedBytesAreAccepted) {
  const fs::path folder = dir_.path() / "model";
  copy_fixture(folder);
  // Uses the compiled digests, the default argument. That the untouched copy loads shows that the
  // refusal below comes from the changed byte.
  ASSERT_TRUE(load_potion_model(folder));
  std::string tokenizer = file_text(folder / "tokenizer.json");
  // Flips one bit and keeps the size, so the size limit cannot be what refuses the file.
  tokenizer[tokenizer.size() / 2] ^= 0x01;
  write_file(folder / "tokenizer.json", tokenizer);
  auto changed = load_potion_model(folder);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), common::CoreError::storage(std::string("Pinned Potion asset hash mismatch")));
  auto unpinned = load_potion_model(folder, PotionPins{});
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error(), common::CoreError::storage(std::string("Pinned Potion asset hash mismatch")));
}

TEST_F(PotionModelTest, TheMatrixReaderChecksTheWholeLength) {
  // Calls the reader on bytes in memory, with no file or digest involved. The zeros filling the
  // matrix are finite and so pass.
  const std::string good = tensor_file(kGoodHeader, kPotionMatrixBytes);
  auto read = read_potion_matrix(good);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->size(), kPotionVocabularySize * kPotionWidth);
  // One byte after the matrix is refused: the tensor must fill the data section to its end, not
  // just lie inside it.
  auto longer = read_potion_matrix(good + '\0');
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(),
            common::CoreError::storage(std::string("Pinned Potion embedding matrix layout is invalid")));
}

}  // namespace
}  // namespace brackmoor::records
