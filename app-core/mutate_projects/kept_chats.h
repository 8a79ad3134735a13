// Which chats the data folder still holds, and the records they name: what
// a store that keeps records for a chat keeps when the chat was deleted.
// The workspace's chats are kept, and so are the chats of a deleted
// project, which its archive holds (removed_projects.h); an image or text
// attachment stays while one of them names it.
#pragma once

#include "app-core/records/chat.h"

#include <boost/json/value.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace brackmoor::core {

class AppCore;

/// The chats kept and the records they name.
struct KeptChats {
  /// The ids of the workspace's chats and of the archived ones.
  std::set<std::string> chat_ids;
  /// The references of the images and text attachments their messages and
  /// queued prompts name.
  std::set<std::string> named_records;
  friend bool operator==(const KeptChats&, const KeptChats&) = default;
};

/// Adds the references the chat names: the "id" of each of its messages'
/// attachments (images and files alike) and the "imageIds" and "fileIds" of
/// its queued prompts.
void add_named_records(const Chat& chat, std::set<std::string>& named);
/// The same of a chat as its archive holds it.
void add_named_records(const bj::value& chat, std::set<std::string>& named);

/// The workspace's chats as they are now: copied under the core lock (their
/// messages shared, not copied), their names gathered without it.
KeptChats workspace_kept_chats(AppCore& core);

/// The workspace's chats, then the archives': a project deleted meanwhile
/// had its archive written before its chats left the workspace, so one of
/// the two holds them. None when the load reported a damaged file (the
/// workspace read may lack chats the damaged one held) or an archive cannot
/// be read whole. Blocking: the archives are read.
std::optional<KeptChats> read_kept_chats(AppCore& core);

/// A start's sweep of the records deleted chats left in a store: `list`
/// names the chats the store keeps records of, and is asked first (a chat
/// made after it has a new id, which no listed record names); then the kept
/// chats are read, and `remove` is handed the listed chats that are gone,
/// with the kept chats for the records they still name. Nothing goes when
/// the kept chats are unknown. Answers what `remove` answers. Blocking.
std::size_t sweep_gone_chats(
    AppCore& core, const std::function<std::set<std::string>()>& list,
    const std::function<std::size_t(const std::set<std::string>& gone, const KeptChats& kept)>& remove);

}  // namespace brackmoor::core
