// The text attachments of deleted chats: which chats the folder keeps
// attachments of, and their removal. Whose a record is comes from its first
// members, which the store writes as "id", "kind" and "chatId", so the text
// is never read. The records the cloud attachments stage in the same folder
// open otherwise: they are their owner's (a working copy the person may
// still publish) and never removed here.
#pragma once

#include "common/errors/core_error.h"

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>

namespace brackmoor::media {

/// The chats whose text attachments `folder` keeps. Blocking.
common::Result<std::set<std::string>> text_attachment_chats(const std::filesystem::path& folder);

/// Removes the text attachments of the chats, except those whose reference
/// `kept` holds; answers how many went. Blocking.
common::Result<std::size_t> remove_text_attachments_of_chats(const std::filesystem::path& folder,
                                                             const std::set<std::string>& chats,
                                                             const std::set<std::string>& kept);

}  // namespace brackmoor::media
