// Host names as the policy compares them, and the names that stay inside a
// machine or a private network.
#pragma once

#include <string>
#include <string_view>

namespace brackmoor::browser {

/// The host text trimmed of white space, of every "[" and "]" at either
/// end and of every trailing ".", with ASCII letters lowered.
std::string normalize_host(std::string_view host);

/// Whether a normalised host is "localhost" or ends with one of the eight
/// private suffixes (".localhost", ".local", ".internal", ".home.arpa",
/// ".lan", ".localdomain", ".test", ".invalid").
bool is_private_hostname(std::string_view host);

}  // namespace brackmoor::browser
