// Two small checks on texts that name remote things: whether a ".." hides
// anywhere in them, and whether they hold any of three characters (the vault
// refuses names holding its separators this way).
#pragma once

#include <string_view>

namespace brackmoor::cloud {

/// Whether ".." occurs anywhere in `text`, inside a segment or a name too.
bool contains_dot_dot(std::string_view text) noexcept;

/// Whether `text` holds any of the characters `a`, `b` and `c`, compared as
/// whole characters (each ill-formed UTF-8 sequence reads as U+FFFD), never
/// as single bytes of a longer character.
bool contains_any_char(std::string_view text, char32_t a, char32_t b, char32_t c);

}  // namespace brackmoor::cloud
