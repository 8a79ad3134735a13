// An answer's Markdown as the text a person reads in it, the way the main
// window quotes a passage of it in its search results: no heading marks,
// emphasis stars, link addresses, list bullets or code fences; code keeps
// its text, raw HTML stays the text it shows as. The texts are UTF-16 code
// units, as the page holds them, so that a search here finds and cuts
// exactly what the page's own would (runtime/frontend/src/render/plain.ts;
// both are held to the cases of plain-cases.json beside it).
#pragma once

#include <string>
#include <string_view>

namespace brackmoor::core {

/// White space as the page's text rules count it: Unicode's spaces, the
/// line ends and the byte-order mark.
bool is_text_space(char16_t c);
/// `text` without such white space at its ends.
std::u16string_view trim_text_space(std::u16string_view text);

/// The text of Markdown as it reads, line for line.
std::u16string markdown_as_text(std::u16string_view source);

/// `text` (UTF-8, where a lone surrogate may stand in its three-byte form)
/// as UTF-16 code units; an ill-formed byte is U+FFFD.
std::u16string utf16_of(std::string_view text);
/// The UTF-8 form of UTF-16 code units; a lone surrogate keeps its
/// three-byte form.
std::string utf8_of(std::u16string_view units);

}  // namespace brackmoor::core
