// The request guard's rules over the Host, Origin and fetch-site headers,
// and the route table's scopes: which authorities this server answers to,
// which origins are its own, and which scope each API route needs.
#pragma once

#include "remote/server/remote_request.h"
#include "remote/wire/records.h"

#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::remote {

/// Whether every byte is a visible ASCII character, a space or a tab, as
/// header text must be to be read at all.
bool visible_ascii(std::string_view text) noexcept;

/// The canonical text of a Host-style authority ("host" or "host:port"):
/// an IPv4 address in dotted form, or "localhost" or a name ending in
/// ".localhost", lower case without trailing dots; a default port dropped.
/// None for anything else, IPv6 literals included.
std::optional<std::string> normalize_authority(std::string_view text);

/// Whether a normalised authority names this machine or the local network:
/// "localhost" or a name ending in ".localhost" without a port, or a
/// loopback, private, link-local or unique-local address with or without one.
bool is_local_host(std::string_view authority);

/// Whether an Origin value is an http or https origin (path "/", no query,
/// fragment or credentials) whose authority normalises to `canonical_host`;
/// when serving the local network that authority must also be local.
bool origin_matches_host(std::string_view origin, std::string_view canonical_host, bool lan);

/// One Host, visible ASCII, normalising to an accepted host; an Origin, when
/// sent, visible ASCII and matching it; a sec-fetch-site, when sent, visible
/// ASCII and not "cross-site"; a scheme of an absolute-form target, when
/// given, http or https.
bool host_and_origin_allowed(const RemoteServerState& state, const RemoteRequest& request);

/// Whether the request carries an Origin matching its own Host; a request
/// without Origin is never same-origin.
bool same_origin_request(const RemoteRequest& request, bool lan);

/// Whether the request is for one of the interface's static files: a GET of
/// "/" or of any path that begins "/assets/" ("/assets/" itself too), which
/// the guard lets through unchecked and the static file handler answers.
bool is_interface_file_request(std::string_view method, std::string_view path);

/// The scope an API route needs; none when no route has that method and path.
std::optional<Scope> route_scope(std::string_view method, std::string_view path);

/// The project of "/api/v1/projects/{project}/chats", percent-decoded; none
/// for every other path.
std::optional<std::string> path_project(std::string_view path);

}  // namespace brackmoor::remote
