// The owner a stored record names in its first bytes. Stores that keep one
// record a file write the record's own id first and its chat's id within the
// first members, so a sweep can tell whose a file is without reading the
// rest of it (a tool's whole output, an attached text, what an image shows).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::common::json {

/// The chat id that `head`, the first bytes of a compact record, names
/// where its store writes `{"id":"<id>"`, then each of `strings_before` as
/// a member whose value is a JSON string, then `"chatId"` with the chat id
/// as a JSON string: that string's value. None when the head does not open
/// so, or the chat id does not end within it.
std::optional<std::string> chat_id_in_record_head(std::string_view head, std::string_view id,
                                                  std::initializer_list<std::string_view> strings_before = {});

}  // namespace brackmoor::common::json
