// Remote paths of FTP and SFTP transfers: "/" is their one separator, and a
// path a transfer names must stay inside its connection's root folder. A
// path in normal form starts with "/" and has no empty, "." or ".." segment
// and no trailing "/"; "/" itself is the top folder.
#pragma once

#include "cloud/errors/cloud_error.h"

#include <expected>
#include <string>
#include <string_view>

namespace brackmoor::cloud {

/// `path` confined to `root`, in normal form: a relative path is taken under
/// the root, an absolute one is never moved there and must already lie
/// inside it; an empty path is the root itself. InvalidRemotePath for a path
/// holding NUL, a line feed, a carriage return, a backslash, a ".." segment
/// or bytes that are not UTF-8, and for a root with a ".." segment;
/// OutsideCloudFolder for an absolute path elsewhere.
std::expected<std::string, CloudError> validate_remote_path(std::string_view root, std::string_view path);

/// `path` in normal form: empty and "." segments dropped, the rest joined
/// behind a leading "/" ("/" when none is left). InvalidRemotePath for a
/// ".." segment, which is never resolved.
std::expected<std::string, CloudError> normalize_remote_path(std::string_view path);

/// Whether `path` is the folder `root` or lies below it ("/data" does not
/// hold "/database"). The root is taken in normal form ("" and "/" are the
/// top folder); a root with a ".." segment holds nothing. Meant for paths in
/// normal form: a relative path, or one with a ".." segment between "/" or
/// "\" (which a prefix cannot place), is never inside.
bool is_within_root(std::string_view root, std::string_view path);

/// The folder `path` lies in: the text before its last "/", or "/" when it
/// has no "/" after its first character ("/a/b" gives "/a", "a" gives "/").
std::string remote_parent(std::string_view path);

/// A remote name or path as a server sent it, as text with every "\" turned
/// into "/"; InvalidRemotePath when the bytes are not UTF-8.
std::expected<std::string, CloudError> remote_path_from_bytes(std::string_view bytes);

}  // namespace brackmoor::cloud
