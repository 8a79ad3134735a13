/*
 * Turns the request journal from its in-memory map into JSON text and back, and loads and stores
 * that text as a private file in the data folder. Reading is all or nothing: the first entry out
 * of shape refuses the whole journal with a message naming its key, and no partial map comes back.
 * The functions keep no state and take no lock, so the caller owns the map and orders the calls:
 * make_journal_room before an entry is added, write_request_journal after, or the change stays in
 * memory.
 */
#include "engine/remote_access/request_journal.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "services/storage/private_storage.h"

#include <boost/json/array.hpp>

#include <utility>

namespace brackmoor::engine::remote_access_unit {

namespace bj = boost::json;
namespace cj = common::json;

namespace {

// The key is written as JSON text, so quotes or control characters in a damaged key come out
// escaped in the message.
std::string refused(std::string_view key, std::string_view why) {
  return "remote-requests.json: the entry " + cj::to_string(bj::value(key)) + " " + std::string(why);
}

// The array form carries no time: its entry has no completed_at and, once complete, is dropped
// whenever make_journal_room has to clear a full journal.
std::expected<JournalEntry, std::string> read_entry(std::string_view key, const bj::value& value) {
  JournalEntry entry;
  if (const bj::array* pair = value.if_array()) {
    if (pair->size() != 2 || !pair->at(0).is_string()) return std::unexpected(refused(key, "is not [digest, receipt]"));
    entry.digest = pair->at(0).get_string();
    // A null receipt must stay an empty optional. Stored as a null value it would count as
    // complete, and make_journal_room could drop a request that is still pending.
    if (!pair->at(1).is_null()) entry.receipt = pair->at(1);
    return entry;
  }
  const bj::object* object = value.if_object();
  if (!object) return std::unexpected(refused(key, "is neither an object nor an array"));
  const bj::value* digest = object->if_contains("digest");
  if (!digest || !digest->is_string()) return std::unexpected(refused(key, "has no text \"digest\""));
  entry.digest = digest->get_string();
  if (const bj::value* receipt = object->if_contains("receipt"); receipt && !receipt->is_null()) {
    entry.receipt = *receipt;
  }
  if (const bj::value* at = object->if_contains("completed_at")) {
    // The parsed number may be held as unsigned or signed, so both are taken when not negative:
    // 1700000000 passes either way, while -1, 1.5 and null are refused.
    if (at->is_uint64()) {
      entry.completed_at = at->get_uint64();
    } else if (at->is_int64() && at->get_int64() >= 0) {
      entry.completed_at = static_cast<std::uint64_t>(at->get_int64());
    } else {
      return std::unexpected(refused(key, "has a \"completed_at\" that is no whole number of seconds"));
    }
  }
  return entry;
}

}  // namespace

// With the credential in front, two callers that choose the same request id get separate entries.
std::string journal_key(const remote::Uuid& credential_id, const remote::Uuid& request_id) {
  return credential_id.hyphenated() + ":" + request_id.hyphenated();
}

// Operation "stop" with arguments {"a":1} is hashed as ["stop",{"a":1}]; the array keeps the end
// of the operation apart from the start of the arguments.
std::string request_digest(std::string_view operation, const bj::object& arguments) {
  std::string text = "[";
  cj::write_string(text, operation);
  text += ',';
  cj::write(text, bj::value(arguments));
  text += ']';
  return common::crypto::sha256_hex(text);
}

std::string request_journal_text(const RequestJournal& journal) {
  std::string text = "{";
  bool first = true;
  for (const auto& [key, entry] : journal) {
    if (!first) text += ',';
    first = false;
    cj::write_string(text, key);
    text += R"(:{"digest":)";
    cj::write_string(text, entry.digest);
    text += R"(,"receipt":)";
    if (entry.receipt) {
      cj::write(text, *entry.receipt);
    } else {
      text += "null";
    }
    // An unset time is left out, not written as null: read_entry takes a null receipt but refuses
    // a null time.
    if (entry.completed_at) {
      text += R"(,"completed_at":)";
      text += std::to_string(*entry.completed_at);
    }
    text += '}';
  }
  text += '}';
  return text;
}

common::Result<RequestJournal> read_request_journal_text(std::string_view text) {
  using common::CoreError;
  cj::ParseOptions options;
  // The engine writes each key once: a repeat is a damaged file, never a
  // choice between two records of one request.
  options.duplicates = cj::DuplicateKeys::Reject;
  auto parsed = cj::parse(text, options);
  if (!parsed) return std::unexpected(CoreError::storage("remote-requests.json: " + parsed.error().display()));
  const bj::object* entries = parsed->if_object();
  if (!entries) return std::unexpected(CoreError::storage("remote-requests.json: the journal is not an object"));
  RequestJournal journal;
  for (const auto& member : *entries) {
    auto entry = read_entry(member.key(), member.value());
    if (!entry) return std::unexpected(CoreError::storage(std::move(entry.error())));
    journal.emplace(std::string(member.key()), std::move(*entry));
  }
  return journal;
}

common::Result<RequestJournal> read_request_journal(const std::filesystem::path& data_dir) {
  auto read = services::read_private_file(data_dir / kRequestJournalFileName, kRequestJournalLimit);
  if (!read) return std::unexpected(common::CoreError::storage(std::move(read.error())));
  // A successful read that holds nothing means there is no file yet. A failed read was returned
  // above as an error, so an unreadable journal is never taken for an empty one.
  if (!*read) return RequestJournal{};
  return read_request_journal_text(**read);
}

common::Status write_request_journal(const std::filesystem::path& data_dir, const RequestJournal& journal) {
  auto written = services::write_private_file(data_dir / kRequestJournalFileName, request_journal_text(journal));
  if (!written) return std::unexpected(common::CoreError::storage(std::move(written.error())));
  return {};
}

bool make_journal_room(RequestJournal& journal, std::uint64_t now) {
  // Below capacity nothing is dropped, however old it is.
  if (journal.size() < kRequestJournalCapacity) return true;
  std::erase_if(journal, [now](const auto& item) {
    const JournalEntry& entry = item.second;
    if (!entry.receipt) return false;
    // The first comparison guards the unsigned subtraction: a time later than `now`, as after the
    // clock is set back, would wrap to a huge age. With now at 200000, an entry completed at
    // 113600 is exactly 86400 seconds old and stays; one from 113599 goes.
    return !entry.completed_at || (now > *entry.completed_at && now - *entry.completed_at > kRequestJournalKeepSeconds);
  });
  return journal.size() < kRequestJournalCapacity;
}

}  // namespace brackmoor::engine::remote_access_unit
