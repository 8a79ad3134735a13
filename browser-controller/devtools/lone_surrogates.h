// Chromium writes a page's lone UTF-16 surrogates (a string cut inside a
// pair, console.log("\ud800")) into its messages as \uD800-style escapes,
// which a strict JSON reader refuses. One such text from any page would end
// the whole connection, so each escape of an unpaired surrogate is turned
// into U+FFFD's before the message is read.
#pragma once

#include <string>
#include <string_view>

namespace brackmoor::browser {

/// `text` with every escape of an unpaired surrogate replaced by "\uFFFD";
/// paired escapes, escaped backslashes and everything else stay as they
/// are. Returns `text` itself when nothing needs replacing, else a view of
/// `scratch`, which holds the mended copy.
std::string_view mend_lone_surrogates(std::string_view text, std::string& scratch);

}  // namespace brackmoor::browser
