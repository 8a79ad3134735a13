/*
 * Pins the exact user texts of UpdateError and the conversions that produce one from other
 * failures. The message tests go from an error to its full text and to its shorter detail; the
 * constructor and conversion tests go the other way, from a named helper or a foreign error to the
 * kind and text it must carry. The tests share no state, and equality between errors is used
 * wherever the whole value matters.
 */
#include "updates/update_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace brackmoor::updates {
namespace {

// Pairs an error with its complete text, including the prefix its kind adds.
struct MessageCase {
  UpdateError error;
  std::string message;
};

TEST(UpdateErrorMessage, EachKindGivesItsUserText) {
  const std::vector<MessageCase> cases = {
      {UpdateError::io_errno(ENOENT), "I/O error: No such file or directory (os error 2)"},
      {UpdateError::invalid_metadata("x"), "invalid update metadata: x"},
      {UpdateError::invalid_metadata(""), "invalid update metadata: "},
      {UpdateError::signature(), "signature is missing or not trusted"},
      {UpdateError::incompatible(),
       "update is incompatible with this immutable runtime; install the full runtime"},
      {UpdateError::unsafe_archive("unsafe path component"),
       "unsafe archive: unsafe path component"},
      {UpdateError::not_found("1.2.3"), "verified update not found: 1.2.3"},
      {UpdateError::cancelled(), "update operation was cancelled"},
      {UpdateError::network("timed out"), "network error: timed out"},
      {UpdateError::delta_base_mismatch(),
       "delta base is unavailable or does not match; a signed full-payload/full-installer "
       "fallback is required"},
      {UpdateError::needs_repair(),
       "This update needs repair. Install the full installer for this version, then try again."},
  };
  // Checks both ways of getting the text. The sink starts non-empty, so an append that replaced
  // the string instead of extending it would lose "prefix|" and fail.
  for (const MessageCase& c : cases) {
    EXPECT_EQ(update_error_message(c.error), c.message);
    std::string sink = "prefix|";
    append_update_error_message(sink, c.error);
    EXPECT_EQ(sink, "prefix|" + c.message);
  }
}

TEST(UpdateErrorMessage, DetailDropsOnlyTheCarriedTextPrefixes) {
  EXPECT_EQ(update_error_detail(UpdateError::invalid_metadata("invalid SHA-256 value")),
            "invalid SHA-256 value");
  EXPECT_EQ(update_error_detail(UpdateError::unsafe_archive("path escapes extraction root")),
            "path escapes extraction root");
  // This kind has a fixed text with no prefix to drop, so the detail is the whole message. The I/O
  // case below also keeps its "I/O error: " start.
  EXPECT_EQ(update_error_detail(UpdateError::incompatible()),
            "update is incompatible with this immutable runtime; install the full runtime");
  EXPECT_EQ(update_error_detail(UpdateError::io_errno(ENOENT)),
            "I/O error: No such file or directory (os error 2)");
}

TEST(UpdateErrorConstructors, FixedTextsAreInvalidMetadata) {
  // Holds the functions themselves and calls each in the loop; err_backup_inventory takes an
  // argument, so a lambda wraps it to fit the same type.
  const std::vector<std::pair<std::function<UpdateError()>, std::string>> cases = {
      {err_backup_size_overflow, "backup size overflow"},
      {err_file_size_overflow, "file size overflow"},
      {err_inventory_size_overflow, "inventory size overflow"},
      {err_delta_chunk_size_overflow, "delta chunk size overflow"},
      {err_copy_range_overflow, "copy range overflow"},
      {err_literal_range_overflow, "literal range overflow"},
      {err_delta_output_size_overflow, "delta output size overflow"},
      {err_unsafe_preparing_backup_name, "unsafe preparing backup name"},
      {err_backup_entry_count_overflow, "backup entry count overflow"},
      {err_extra_backup_entry, "extra file or directory in backup"},
      {err_backup_count_overflow, "backup count overflow"},
      {err_delta_only_requires_archive, "deltaOnly metadata requires a signed delta archive"},
      {[] { return err_backup_inventory("database is locked"); },
       "backup inventory: database is locked"},
  };
  for (const auto& [make, text] : cases) {
    const UpdateError error = make();
    EXPECT_EQ(error.kind(), UpdateErrorKind::InvalidMetadata) << text;
    // text() is the bare text: the "invalid update metadata: " prefix is added only when the
    // message is built.
    EXPECT_EQ(error.text(), text);
  }
}

TEST(UpdateErrorConversion, ReaderFailureKeepsPositionOnlyWhenALineWasReached) {
  // A local type is enough, as the converter takes an error with these three members and is not
  // tied to one JSON reader.
  struct ReaderFault {
    std::string message;
    std::size_t line;
    std::size_t column;
  };
  const UpdateError positioned = json_error_to_update_error(ReaderFault{"expected value", 3, 7});
  EXPECT_EQ(positioned, UpdateError::invalid_metadata("expected value at line 3 column 7"));
  const UpdateError unpositioned = json_error_to_update_error(ReaderFault{"I/O failure", 0, 0});
  EXPECT_EQ(update_error_message(unpositioned), "invalid update metadata: I/O failure");
}

TEST(UpdateErrorConversion, SignatureFailureDropsItsCause) {
  EXPECT_EQ(update_error_message(signature_error_to_update_error(std::string("bad base64"))),
            "signature is missing or not trusted");
  // A plain int is accepted as the cause too, and the result equals signature(), so nothing of the
  // cause is kept in the error.
  EXPECT_EQ(signature_error_to_update_error(42), UpdateError::signature());
}

}  // namespace
}  // namespace brackmoor::updates
