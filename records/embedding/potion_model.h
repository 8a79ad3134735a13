// The pinned static embedding model "minishlab/potion-base-2M": its three
// files read bounded and checked against compiled-in digests, and the
// in-memory model (one row of 64 values per WordPiece token) the tokenizer
// and the text embedding read.
#pragma once

#include "common/errors/core_error.h"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brackmoor::records {

/// The model's rows, columns and tensor size.
inline constexpr std::size_t kPotionVocabularySize = 29528;
inline constexpr std::size_t kPotionWidth = 64;
inline constexpr std::size_t kPotionMatrixBytes = kPotionVocabularySize * kPotionWidth * 4;

/// The largest accepted size of each file.
inline constexpr std::uintmax_t kPotionTensorFileLimit = 8'500'000;
inline constexpr std::uintmax_t kPotionTokenizerFileLimit = 16'777'216;
inline constexpr std::uintmax_t kPotionConfigFileLimit = 65'536;

inline constexpr std::string_view kPotionTensorFile = "model.safetensors";
inline constexpr std::string_view kPotionTokenizerFile = "tokenizer.json";
inline constexpr std::string_view kPotionConfigFile = "config.json";

/// The loaded model; read-only after loading, shared by every embedding.
struct PotionModel {
  std::vector<float> matrix;                             ///< row-major, 29,528 rows of 64
  std::unordered_map<std::string, std::uint32_t> vocabulary;  ///< token text → id
  std::vector<bool> special;                             ///< by id: a bracketed token ("[UNK]")
  std::uint32_t unknown_id = 0;                          ///< the id of "[UNK]"
  bool strip_accents = true;                             ///< accents removed while normalising
};

/// The SHA-256 digests (64 lower-case hex digits) the three files must have.
struct PotionPins {
  std::string tensor;
  std::string tokenizer;
  std::string config;
};

/// The digests this build carries (the build setting BRACKMOOR_POTION_PINS);
/// empty ones, which no file matches, when it names none.
const PotionPins& compiled_potion_pins();

/// The bytes of one model file: a regular file (not a link, never waited on
/// as a FIFO) of at most `limit` bytes whose SHA-256 is `pinned`.
common::Result<std::string> read_pinned_asset(const std::filesystem::path& path, std::string_view pinned,
                                              std::uintmax_t limit);

/// Checks the tokenizer layout of a parsed tokenizer.json; the
/// "strip_accents" setting (missing or null: on).
common::Result<bool> check_potion_tokenizer(const boost::json::value& tokenizer);

/// The 1,889,792 matrix values of model.safetensors' bytes: one F32 tensor
/// of shape [29528, 64] filling the data section, every value finite.
common::Result<std::vector<float>> read_potion_matrix(std::string_view bytes);

/// Loads the model from `folder` with the digests `pins`: reads all three
/// files first, then checks the configuration, the tokenizer, the
/// vocabulary and the matrix. The first failure's text. Blocking.
common::Result<PotionModel> load_potion_model(const std::filesystem::path& folder,
                                              const PotionPins& pins = compiled_potion_pins());

}  // namespace brackmoor::records
