// The records of media's folders by the chat they belong to, as a deleted
// chat's removal and the start's sweep read them: each "<reference>.json"
// of the folder whose store says whose it is, and the removal of a chat's
// records with the files that go with each. Blocking; the callers run these
// on the blocking pool.
#pragma once

#include "common/errors/core_error.h"
#include "common/os/owned_file.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::media {

/// One record of a folder: its reference, which file it is, its chat.
struct ChatRecord {
  std::string id;
  common::os::ObjectKey key;
  std::string chat_id;
};

/// Reads whose the record `<id>.json` of the opened folder is; none when the
/// file is not a record as its store writes one (it is nobody's to remove).
using RecordOwnerReader = std::function<std::optional<ChatRecord>(int dir_fd, const std::string& id)>;

/// The names that go with a record and are removed before it.
using RecordCompanions = std::function<std::vector<std::string>(const std::string& id)>;

/// The records of `folder`, each named by a hyphenated UUID, that
/// `read_owner` owns; none when the folder is missing. A folder that is a
/// link or no folder is "Private storage must use a real directory.".
common::Result<std::vector<ChatRecord>> chat_records_in(const std::filesystem::path& folder,
                                                        const RecordOwnerReader& read_owner);

/// The chats of the records.
std::set<std::string> chats_of_records(const std::vector<ChatRecord>& records);

/// Removes from `folder` every record of `chats` whose reference `kept`
/// does not hold (a chat still there names it): first each name
/// `companions` gives it (one that is missing is no failure), then the
/// record itself, only while its name still leads to the file that was
/// read. A record whose companion could not be removed stays, so a later
/// removal finds it again. Answers how many records went; the folder is
/// flushed when any did.
common::Result<std::size_t> remove_chat_records(const std::filesystem::path& folder,
                                                const RecordOwnerReader& read_owner, const RecordCompanions& companions,
                                                const std::set<std::string>& chats, const std::set<std::string>& kept);

}  // namespace brackmoor::media
