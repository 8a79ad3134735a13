/*
 * Builds the library's errors as std::unexpected values, so a function returning a PetResult of
 * whatever type can return them directly.
 */
#include "pets/library/pet_library_error.h"

#include "common/os/files.h"

namespace brackmoor::pets {

std::unexpected<PetLibraryError> pet_message(std::string_view sentence) {
  return std::unexpected(PetLibraryError{PetLibraryErrorKind::Message, std::string(sentence), {}});
}

// The code is kept beside its text so that callers can test it, as is_missing does.
std::unexpected<PetLibraryError> pet_file_error(const std::error_code& error) {
  return std::unexpected(PetLibraryError{PetLibraryErrorKind::File, common::os::describe_error(error), error});
}

std::unexpected<PetLibraryError> pet_json_error(std::string_view description) {
  return std::unexpected(PetLibraryError{PetLibraryErrorKind::Json, std::string(description), {}});
}

// A description "bad header" reads "Pet image could not be decoded: bad header", so pass the bare
// reason.
std::unexpected<PetLibraryError> pet_image_error(std::string_view description) {
  return std::unexpected(
      PetLibraryError{PetLibraryErrorKind::Image, "Pet image could not be decoded: " + std::string(description), {}});
}

std::unexpected<PetLibraryError> pet_zip_error(std::string_view description) {
  return std::unexpected(PetLibraryError{PetLibraryErrorKind::Zip, "Invalid pet ZIP: " + std::string(description), {}});
}

}  // namespace brackmoor::pets
