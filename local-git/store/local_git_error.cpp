/*
 * Builds the store's errors and turns them into display text. The factories go through make, which
 * sets class and text; the Io ones also fill io, so that the errno survives for is_io to test. The
 * text stays without its class prefix until display adds it, which lets io_error_context put a
 * step in front without cutting a prefix off first.
 */
#include "local-git/store/local_git_error.h"

#include <fmt/format.h>

#include "common/os/files.h"

namespace brackmoor::local_git {

namespace {
constexpr std::string_view kIoPrefix = "local Git I/O error: ";
constexpr std::string_view kInvalidInputPrefix = "invalid local Git input: ";
constexpr std::string_view kCorruptPrefix = "corrupt local Git data: ";
constexpr std::string_view kNotFoundPrefix = "local Git item not found: ";
constexpr std::string_view kLimitExceededPrefix = "local Git limit exceeded: ";
constexpr std::string_view kUnsupportedPrefix = "unsupported local Git data: ";
}  // namespace

LocalGitError LocalGitError::make(Kind kind, std::string text) {
  LocalGitError error;
  error.kind = kind;
  error.text = std::move(text);
  return error;
}

LocalGitError LocalGitError::io_error(std::error_code error) {
  return io_error(error, common::os::describe_error(error));
}

// make leaves io at its default, so the code is set afterwards; without it is_io could not match
// an errno.
LocalGitError LocalGitError::io_error(std::error_code error, std::string text) {
  LocalGitError made = make(Kind::Io, std::move(text));
  made.io = error;
  return made;
}

LocalGitError LocalGitError::invalid_input(std::string text) {
  return make(Kind::InvalidInput, std::move(text));
}
LocalGitError LocalGitError::corrupt(std::string text) {
  return make(Kind::Corrupt, std::move(text));
}
LocalGitError LocalGitError::not_found(std::string text) {
  return make(Kind::NotFound, std::move(text));
}
LocalGitError LocalGitError::limit_exceeded(std::string text) {
  return make(Kind::LimitExceeded, std::move(text));
}
LocalGitError LocalGitError::unsupported(std::string text) {
  return make(Kind::Unsupported, std::move(text));
}

std::string LocalGitError::display() const {
  std::string_view prefix;
  switch (kind) {
    case Kind::Io: prefix = kIoPrefix; break;
    case Kind::InvalidInput: prefix = kInvalidInputPrefix; break;
    case Kind::Corrupt: prefix = kCorruptPrefix; break;
    case Kind::NotFound: prefix = kNotFoundPrefix; break;
    case Kind::LimitExceeded: prefix = kLimitExceededPrefix; break;
    case Kind::Unsupported: prefix = kUnsupportedPrefix; break;
  }
  // Corrupt with the text "object size is invalid" shows as "corrupt local Git data: object size
  // is invalid".
  return std::string(prefix) + text;
}

LocalGitError io_error_context(std::string_view step, LocalGitError error) {
  if (error.kind != LocalGitError::Kind::Io) return error;
  // Wrapped twice, the later step stands first: "b: a: text". io is not touched, so is_io answers
  // as before.
  error.text = fmt::format("{}: {}", step, error.text);
  return error;
}

}  // namespace brackmoor::local_git
