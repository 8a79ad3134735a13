// The controller's own address rules, beside the session's URL policy and
// its proxy: which addresses a page may be sent to, and which addresses a
// page may be found showing.
#pragma once

#include "browser-controller/launch/browser_controller_error.h"

#include <cstddef>
#include <expected>
#include <string_view>

namespace brackmoor::browser {

/// The longest address a page is sent to, in bytes.
inline constexpr std::size_t kMaxNavigationUrlBytes = 2'048;

/// Success only for an absolute http or https URL (the WHATWG basic parser,
/// no base) of at most 2,048 bytes with a host, no user name, no password,
/// and no "@" in the authority of its serialised form; InvalidNavigationUrl
/// otherwise. The address sent is the text as given.
std::expected<void, BrowserControllerError> check_navigation_url(std::string_view address);

/// Whether a page may stay on `address`: exactly "about:blank", or an http
/// or https URL with a host, an empty user name and no password. No length
/// limit.
bool is_allowed_page_url(std::string_view address);

/// Whether two addresses name the same page: equal texts, or texts that
/// parse to the same serialised URL ("http://a" and "http://a/").
bool same_page_address(std::string_view first, std::string_view second);

}  // namespace brackmoor::browser
