// The error of every pet library operation: a kind a caller can decide on
// and the text shown to the user.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace brackmoor::pets {

/// What failed.
enum class PetLibraryErrorKind {
  Message,  ///< a rule of the library: the text is the whole sentence
  File,     ///< an operating-system I/O error: its own text
  Json,     ///< the JSON reader's description of the fault
  Image,    ///< "Pet image could not be decoded: {}"
  Zip,      ///< "Invalid pet ZIP: {}"
};

/// A library failure; `text` is what the user sees.
struct PetLibraryError {
  PetLibraryErrorKind kind = PetLibraryErrorKind::Message;
  std::string text;
  std::error_code io;  ///< set for File
};

template <class T>
using PetResult = std::expected<T, PetLibraryError>;

std::unexpected<PetLibraryError> pet_message(std::string_view sentence);
std::unexpected<PetLibraryError> pet_file_error(const std::error_code& error);
std::unexpected<PetLibraryError> pet_json_error(std::string_view description);
std::unexpected<PetLibraryError> pet_image_error(std::string_view description);
std::unexpected<PetLibraryError> pet_zip_error(std::string_view description);

}  // namespace brackmoor::pets
