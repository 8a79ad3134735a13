// The images of deleted chats: which chats the image store keeps images of,
// and their removal with their pictures. Whose an image is comes from the
// first members of its record (the only way in to it), which the import
// writes as "id", "name" and "chatId"; the saved images that share the
// folder (named by their digest) and pictures without a record are not read.
#pragma once

#include "common/errors/core_error.h"

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>

namespace brackmoor::media {

/// The chats whose images the store's folder `root` keeps. Blocking.
common::Result<std::set<std::string>> image_chats(const std::filesystem::path& root);

/// Removes the images of the chats, except those whose reference `kept`
/// holds: the original and the converted picture first, the record last,
/// so an image whose removal stopped part-way still has the record a later
/// removal finds it by. Answers how many images went. Blocking.
common::Result<std::size_t> remove_images_of_chats(const std::filesystem::path& root,
                                                   const std::set<std::string>& chats,
                                                   const std::set<std::string>& kept);

}  // namespace brackmoor::media
