/*
 * Loads an embedding model from three files and refuses it unless their hashes and their structure
 * match what is expected here. load_potion_model first reads all three files through
 * read_pinned_asset, then parses only the bytes already in memory, so what is parsed is exactly
 * what was hashed. The configuration is checked first, then the tokenizer settings, the vocabulary
 * and finally the matrix. The first failure ends the load with a storage error, and no partly
 * filled model is returned. Token ids and matrix rows are bounded by the same
 * kPotionVocabularySize, so each id has a row.
 */
#include "records/embedding/potion_model.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <system_error>

#ifndef BRACKMOOR_POTION_TENSOR_SHA256
#define BRACKMOOR_POTION_TENSOR_SHA256 ""
#endif
#ifndef BRACKMOOR_POTION_TOKENIZER_SHA256
#define BRACKMOOR_POTION_TOKENIZER_SHA256 ""
#endif
#ifndef BRACKMOOR_POTION_CONFIG_SHA256
#define BRACKMOOR_POTION_CONFIG_SHA256 ""
#endif

namespace brackmoor::records {
namespace {

namespace bj = boost::json;

constexpr std::string_view kNotBoundedRegularText = "Pinned Potion asset is not a bounded regular file";
constexpr std::string_view kChangedWhileReadingText = "Pinned Potion asset changed while reading";
constexpr std::string_view kHashMismatchText = "Pinned Potion asset hash mismatch";
constexpr std::string_view kConfigInvalidText = "Pinned Potion model configuration is invalid";
constexpr std::string_view kNormalizerMissingText = "Pinned Potion tokenizer normalizer is missing";
constexpr std::string_view kTokenizerModelMissingText = "Pinned Potion tokenizer model is missing";
constexpr std::string_view kTokenizerLayoutText = "Pinned Potion tokenizer layout is invalid";
constexpr std::string_view kAccentsInvalidText = "Pinned Potion accent normalization is invalid";
constexpr std::string_view kVocabularyMissingText = "Pinned Potion vocabulary is missing";
constexpr std::string_view kVocabularySizeText = "Pinned Potion vocabulary size is invalid";
constexpr std::string_view kVocabularyIdInvalidText = "Pinned Potion vocabulary ID is invalid";
constexpr std::string_view kVocabularyIdRangeText = "Pinned Potion vocabulary ID is out of range";
constexpr std::string_view kVocabularyIncompleteText = "Pinned Potion vocabulary is incomplete";
constexpr std::string_view kTensorTruncatedText = "Pinned Potion tensor is truncated";
constexpr std::string_view kTensorHeaderText = "Pinned Potion tensor header is invalid";
constexpr std::string_view kTensorDtypeText = "Pinned Potion tensor dtype is invalid";
constexpr std::string_view kTensorLayoutText = "Pinned Potion tensor layout is invalid";
constexpr std::string_view kMatrixMissingText = "Pinned Potion embedding matrix is missing";
constexpr std::string_view kMatrixLayoutText = "Pinned Potion embedding matrix layout is invalid";
constexpr std::string_view kMatrixValuesText = "Pinned Potion embedding matrix contains invalid values";

// Caps the header length a tensor file may claim, before that many bytes go to the JSON parser.
constexpr std::uint64_t kMaxTensorHeader = 1'000'000;

// Returns the unexpected form, so the same call works in functions with different result types.
std::unexpected<common::CoreError> failure(std::string_view text) {
  return std::unexpected(common::CoreError::storage(std::string(text)));
}

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

/// Closes a descriptor on every path.
class Descriptor {
 public:
  // Accepts a negative descriptor, so the result of open can be wrapped first and tested
  // afterwards.
  explicit Descriptor(int fd) : fd_(fd) {}
  // Two owners of one descriptor would close it twice, so copying is ruled out.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

/// A JSON integer that is not negative (a double such as 64.0 is not one).
std::optional<std::uint64_t> non_negative_integer(const bj::value* value) {
  // Null is accepted so that callers can pass the result of if_contains directly; a missing key
  // then reads as no integer.
  if (value == nullptr) return std::nullopt;
  // Boost.JSON holds integers in either a signed or an unsigned kind, so both are tried.
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

bool is_string(const bj::object& object, std::string_view key, std::string_view expected) {
  const bj::value* value = object.if_contains(key);
  return value != nullptr && value->is_string() && value->get_string() == expected;
}

bool is_true(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  return value != nullptr && value->is_bool() && value->get_bool();
}

// With a duplicates list, repeated keys are reported into it; without one, the parser's default
// handling of them applies. Parse errors become storage errors carrying the parser's own text.
common::Result<bj::value> parse_json(std::string_view text,
                                     std::vector<common::json::DuplicateKey>* duplicates = nullptr) {
  common::json::ParseOptions options;
  if (duplicates != nullptr) {
    options.duplicates = common::json::DuplicateKeys::Report;
    options.found_duplicates = duplicates;
  }
  auto parsed = common::json::parse(text, options);
  if (!parsed) return std::unexpected(common::CoreError::storage(parsed.error().display()));
  return std::move(*parsed);
}

common::Status check_potion_config(std::string_view bytes) {
  auto parsed = parse_json(bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const bj::object* config = parsed->if_object();
  // An absent or unsuitable hidden_dim yields an empty optional, which compares unequal to
  // kPotionWidth and so fails here too.
  if (config == nullptr || !is_string(*config, "model_type", "model2vec") ||
      non_negative_integer(config->if_contains("hidden_dim")) != kPotionWidth || !is_true(*config, "normalize")) {
    return failure(kConfigInvalidText);
  }
  return {};
}

float read_le_float(const char* bytes) {
  std::uint32_t bits = 0;
  // Starts at the highest byte, so bytes 00 00 80 3F build 0x3F800000, or 1.0. The unsigned char
  // cast keeps a byte of 0x80 or more from being sign-extended over the upper bits.
  for (int i = 3; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(bytes[i]);
  float value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

// The pins are built once, on the first call, from macros that the build can define.
const PotionPins& compiled_potion_pins() {
  static const PotionPins pins{BRACKMOOR_POTION_TENSOR_SHA256, BRACKMOOR_POTION_TOKENIZER_SHA256,
                               BRACKMOOR_POTION_CONFIG_SHA256};
  return pins;
}

// Looks at the path, opens it, checks the opened object again, reads it whole and compares its
// hash. The comparison is exact, so the pin must be written in the form sha256_hex produces. The
// bytes are returned only after every check has passed.
common::Result<std::string> read_pinned_asset(const std::filesystem::path& path, std::string_view pinned,
                                              std::uintmax_t limit) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) return std::unexpected(common::CoreError::storage(system_text(errno)));
  // lstat does not follow a symbolic link, so a link fails the regular-file test. A file of
  // exactly limit bytes is accepted.
  if (!S_ISREG(seen.st_mode) || static_cast<std::uintmax_t>(seen.st_size) > limit) {
    return failure(kNotBoundedRegularText);
  }
  // O_NONBLOCK: a FIFO swapped in after the look is never waited on.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    // O_NOFOLLOW makes open fail with ELOOP when the last path component is a symbolic link, so
    // this case gets the same text as other non-regular files. errno is still the one from open,
    // because the Descriptor constructor only stores the number.
    if (errno == ELOOP) return failure(kNotBoundedRegularText);
    return std::unexpected(common::CoreError::storage(system_text(errno)));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(common::CoreError::storage(system_text(errno)));
  // The path may name something else by the time it is opened, so the type is tested again on the
  // descriptor itself.
  if (!S_ISREG(opened.st_mode)) return failure(kNotBoundedRegularText);
  // This size has already passed the limit test, which also bounds the buffer allocated from it.
  const auto size = static_cast<std::size_t>(seen.st_size);
  // One byte more than seen, so a file that grew is noticed.
  std::string bytes(size + 1, '\0');
  std::size_t filled = 0;
  // read may deliver less than asked, so it repeats until the buffer is full or the file ends. For
  // a file seen at 100 bytes the buffer holds 101: growth fills all 101, shrinking to 90 stops at
  // 90, and both differ from 100.
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      // A signal interrupted the call before any data arrived; nothing is lost by asking again.
      if (errno == EINTR) continue;
      return std::unexpected(common::CoreError::storage(system_text(errno)));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled != size) return failure(kChangedWhileReadingText);
  // Drops the spare byte, so that the hash covers the file's content and nothing else.
  bytes.resize(size);
  if (common::crypto::sha256_hex(std::string_view(bytes)) != pinned) return failure(kHashMismatchText);
  return bytes;
}

// The boolean is the accent-stripping setting, not a verdict: false is a valid answer, and an
// unsuitable tokenizer is reported as an error.
common::Result<bool> check_potion_tokenizer(const bj::value& tokenizer) {
  const bj::object* top = tokenizer.if_object();
  const bj::value* normalizer_value = top ? top->if_contains("normalizer") : nullptr;
  if (normalizer_value == nullptr) return failure(kNormalizerMissingText);
  // top is non-null here, because normalizer_value was found through it.
  const bj::value* model_value = top->if_contains("model");
  if (model_value == nullptr) return failure(kTokenizerModelMissingText);
  const bj::object* normalizer = normalizer_value->if_object();
  const bj::object* model = model_value->if_object();
  std::error_code no_pointer;
  const bj::value* pre_tokenizer_type = tokenizer.find_pointer("/pre_tokenizer/type", no_pointer);
  // The null tests must stay ahead of the dereferences that follow them, since && stops at the
  // first false term.
  const bool layout_ok = normalizer != nullptr && model != nullptr && is_string(*normalizer, "type", "BertNormalizer") &&
                         is_true(*normalizer, "lowercase") && is_true(*normalizer, "clean_text") &&
                         is_true(*normalizer, "handle_chinese_chars") && pre_tokenizer_type != nullptr &&
                         pre_tokenizer_type->is_string() && pre_tokenizer_type->get_string() == "BertPreTokenizer" &&
                         is_string(*model, "type", "WordPiece") && is_string(*model, "continuing_subword_prefix", "##") &&
                         non_negative_integer(model->if_contains("max_input_chars_per_word")) == 100U &&
                         is_string(*model, "unk_token", "[UNK]");
  if (!layout_ok) return failure(kTokenizerLayoutText);
  const bj::value* strip = normalizer->if_contains("strip_accents");
  // An absent or null setting means accents are stripped; any other non-boolean value is refused
  // below.
  if (strip == nullptr || strip->is_null()) return true;
  if (strip->is_bool()) return strip->get_bool();
  return failure(kAccentsInvalidText);
}

// Expects an 8-byte little-endian header length, a JSON header of that length, then the raw
// floats. The header must describe exactly one tensor, of the fixed shape, and its data must fill
// the rest of the file.
common::Result<std::vector<float>> read_potion_matrix(std::string_view bytes) {
  if (bytes.size() < 8) return failure(kTensorTruncatedText);
  std::uint64_t header_length = 0;
  // Reads from the last of the eight bytes down, so 50 00 00 00 00 00 00 00 in hex gives 80.
  for (int i = 7; i >= 0; --i) header_length = (header_length << 8) | static_cast<unsigned char>(bytes[i]);
  // The size is reduced by 8 instead of adding 8 to header_length, so a huge claimed length cannot
  // wrap the sum. The earlier check for 8 bytes keeps this subtraction from wrapping as well.
  if (header_length < 1 || header_length > kMaxTensorHeader || bytes.size() - 8 < header_length) {
    return failure(kTensorHeaderText);
  }
  auto parsed = parse_json(bytes.substr(8, header_length));
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const bj::object* header = parsed->if_object();
  if (header == nullptr) return failure(kTensorHeaderText);
  bool found = false;
  std::optional<std::uint64_t> first_offset;
  std::optional<std::uint64_t> second_offset;
  for (const auto& member : *header) {
    // This key holds no tensor entry, so it is not held to the dtype and shape rules.
    if (member.key() == "__metadata__") continue;
    const bj::object* entry = member.value().if_object();
    if (entry == nullptr || !is_string(*entry, "dtype", "F32")) return failure(kTensorDtypeText);
    const bj::value* shape = entry->if_contains("shape");
    const bj::array* dims = shape ? shape->if_array() : nullptr;
    const bool shape_ok = dims != nullptr && dims->size() == 2 &&
                          non_negative_integer(&(*dims)[0]) == kPotionVocabularySize &&
                          non_negative_integer(&(*dims)[1]) == kPotionWidth;
    const bj::value* offsets_value = entry->if_contains("data_offsets");
    const bj::array* offsets = offsets_value ? offsets_value->if_array() : nullptr;
    // found is already true when a second tensor appears, which makes that a layout failure even
    // if its shape is right.
    if (!shape_ok || offsets == nullptr || offsets->size() != 2 || found) return failure(kTensorLayoutText);
    found = true;
    first_offset = non_negative_integer(&(*offsets)[0]);
    second_offset = non_negative_integer(&(*offsets)[1]);
  }
  if (!found) return failure(kMatrixMissingText);
  // The offsets count from the end of the header, so they must run from 0 to kPotionMatrixBytes.
  // Requiring the exact file size rules out both missing and trailing bytes; an offset that was
  // not a non-negative integer is empty and fails as well.
  if (bytes.size() != 8 + header_length + kPotionMatrixBytes || first_offset != 0U ||
      second_offset != kPotionMatrixBytes) {
    return failure(kMatrixLayoutText);
  }
  const char* data = bytes.data() + 8 + header_length;
  std::vector<float> matrix(kPotionVocabularySize * kPotionWidth);
  for (std::size_t i = 0; i < matrix.size(); ++i) {
    matrix[i] = read_le_float(data + i * 4);
    // A single NaN or infinity rejects the whole matrix.
    if (!std::isfinite(matrix[i])) return failure(kMatrixValuesText);
  }
  return matrix;
}

common::Result<PotionModel> load_potion_model(const std::filesystem::path& folder, const PotionPins& pins) {
  auto tensor = read_pinned_asset(folder / kPotionTensorFile, pins.tensor, kPotionTensorFileLimit);
  if (!tensor) return std::unexpected(std::move(tensor.error()));
  auto tokenizer_bytes = read_pinned_asset(folder / kPotionTokenizerFile, pins.tokenizer, kPotionTokenizerFileLimit);
  if (!tokenizer_bytes) return std::unexpected(std::move(tokenizer_bytes.error()));
  auto config = read_pinned_asset(folder / kPotionConfigFile, pins.config, kPotionConfigFileLimit);
  if (!config) return std::unexpected(std::move(config.error()));

  if (auto checked = check_potion_config(*config); !checked) return std::unexpected(std::move(checked.error()));
  std::vector<common::json::DuplicateKey> duplicates;
  auto tokenizer = parse_json(*tokenizer_bytes, &duplicates);
  if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
  auto strip_accents = check_potion_tokenizer(*tokenizer);
  if (!strip_accents) return std::unexpected(std::move(strip_accents.error()));

  std::error_code no_pointer;
  // vocab points into tokenizer, which therefore has to outlive the loop over the tokens.
  const bj::value* vocab_value = tokenizer->find_pointer("/model/vocab", no_pointer);
  const bj::object* vocab = vocab_value ? vocab_value->if_object() : nullptr;
  if (vocab == nullptr) return failure(kVocabularyMissingText);
  // The parser keeps the last of a repeated token; the file still named it twice.
  std::size_t repeated = 0;
  // Only repeats reported for the vocabulary object are counted; those elsewhere in the tokenizer
  // file do not affect the size.
  for (const auto& duplicate : duplicates) repeated += duplicate.pointer == "/model/vocab" ? 1 : 0;
  // Counts the entries as written in the file. One token short of the full size plus one repeat
  // passes here and is refused after the loop.
  if (vocab->size() + repeated != kPotionVocabularySize) return failure(kVocabularySizeText);

  PotionModel model;
  model.strip_accents = *strip_accents;
  model.vocabulary.reserve(kPotionVocabularySize);
  model.special.assign(kPotionVocabularySize, false);
  // Tracks the ids already taken. With no repeats, the full number of entries, and each id
  // distinct and in range, the ids cover 0 to kPotionVocabularySize - 1 without gaps.
  std::vector<bool> seen(kPotionVocabularySize, false);
  for (const auto& member : *vocab) {
    const std::optional<std::uint64_t> id = non_negative_integer(&member.value());
    if (!id) return failure(kVocabularyIdInvalidText);
    // The range test has to come first, because the id is then used as an index into seen.
    if (*id >= kPotionVocabularySize || seen[*id]) return failure(kVocabularyIdRangeText);
    seen[*id] = true;
    const std::string_view token = member.key();
    model.vocabulary.emplace(std::string(token), static_cast<std::uint32_t>(*id));
    // Tokens in square brackets, such as [UNK], are marked by id. The length test keeps a lone "["
    // or "]" from qualifying; "[]" does qualify.
    if (token.size() >= 2 && token.front() == '[' && token.back() == ']') model.special[*id] = true;
  }
  // Comes after the loop, so an invalid id among the kept entries is reported before a repeated
  // token is.
  if (repeated != 0) return failure(kVocabularyIdRangeText);
  // The tokenizer check required "[UNK]" as the unknown token's name; here it must also have an id
  // of its own.
  const auto unknown = model.vocabulary.find("[UNK]");
  if (unknown == model.vocabulary.end() || model.vocabulary.size() != kPotionVocabularySize) {
    return failure(kVocabularyIncompleteText);
  }
  model.unknown_id = unknown->second;
  auto matrix = read_potion_matrix(*tensor);
  if (!matrix) return std::unexpected(std::move(matrix.error()));
  model.matrix = std::move(*matrix);
  return model;
}

}  // namespace brackmoor::records
