/*
 * Builds environment receipts and judges whether a recorded observation is still true.
 * observed_operation takes the operation out of a memory record, and operation_still_holds
 * compares the environment stored inside it with a fresh one, member by member, where the first
 * difference ends the test. Age counts only for missing observations.
 */
#include "app-core/environment/environment_receipts.h"

#include "common/json/json.h"
#include "common/text/time.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <system_error>

namespace brackmoor::core {

namespace {

namespace bj = boost::json;
namespace cj = common::json;

// A member of a value that may not be an object; absent reads as null.
bj::value receipt_member(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  return object != nullptr ? cj::member_or_null(*object, key) : bj::value(nullptr);
}

// Without a readable "observedAt" the age is unknown and the observation counts as stale. At
// 659,999 ms the division gives 659 and it still counts; at 660,000 ms it gives 660 and does not.
bool missing_still_recent(const bj::object& operation, std::int64_t now_ms) {
  const auto observed_at = cj::string_member(operation, "observedAt");
  if (!observed_at) return false;
  const auto observed_ms = common::text::parse_rfc3339_ms(*observed_at);
  if (!observed_ms) return false;
  // Whole seconds, rounded toward zero: a time in the future counts as recent.
  return (now_ms - *observed_ms) / 1000 <= kMissingObservationSeconds;
}

}  // namespace

ProjectRef clone_project_ref(const Project& project) {
  return ProjectRef{.id = project.id, .name = project.name, .root = project.path};
}

const bj::object* observed_operation(const bj::value& record) {
  // find_pointer reports an absent step through this code and a null pointer, not by throwing.
  std::error_code not_found;
  const bj::value* operation = record.find_pointer("/metadata/operation", not_found);
  return operation != nullptr ? operation->if_object() : nullptr;
}

bool operation_still_holds(const bj::object& operation, const bj::object& current, std::int64_t now_ms) {
  // A record without an environment gives null here, and receipt_member then reads each of its
  // members as null.
  const bj::value recorded = cj::member_or_null(operation, "environment");
  if (cj::member_or_null(current, "id") != receipt_member(recorded, "id")) return false;
  // Only an operation with a text path is tested; a null fresh pathState fails it even when the
  // recorded one is null too.
  if (cj::string_member(operation, "path")) {
    const bj::value path_state = cj::member_or_null(current, "pathState");
    if (path_state.is_null() || path_state != receipt_member(recorded, "pathState")) return false;
  }
  const bool missing = cj::text_member(operation, "kind") == "missing";
  if (missing && cj::text_member(operation, "resourceType") == "executable") {
    // A missing program that is now found no longer counts as missing.
    if (cj::member_or_null(current, "resolvedExecutable").is_string()) return false;
  }
  if (cj::member_or_null(current, "executableState") != receipt_member(recorded, "executableState")) return false;
  if (!missing) return true;
  return missing_still_recent(operation, now_ms);
}

bj::object operational_receipt(std::string_view chat_id, std::string_view message_id, std::string_view quote,
                               std::string_view receipt_id) {
  return bj::object{{"chatId", chat_id},
                    {"messageId", message_id},
                    {"quote", quote},
                    {"receiptId", receipt_id},
                    {"kind", "operation"}};
}

}  // namespace brackmoor::core
