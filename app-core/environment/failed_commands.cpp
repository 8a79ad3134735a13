/*
 * Reads a finished command's result for a lasting fact about the machine, and stores that fact on
 * the chat message and in project memory. classify_failed_command works without the core: it joins
 * the output texts, tests phrases and patterns, and yields an operation or nothing.
 * record_environment_failure adds the probed environment to that operation, appends a receipt
 * under the workspace lock, then hands the operation to the memory store and announces the change;
 * its awaits lie outside the lock. memory_matches_outcome stands apart and tests a record against
 * a model, provider and category.
 */
#include "app-core/environment/failed_commands.h"

#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/chat_index_host.h"
#include "app-core/core/environment_host.h"
#include "app-core/core/events.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/page_events.h"
#include "app-core/environment/environment_receipts.h"
#include "app-core/environment/known_command_failure.h"
#include "common/async/offload.h"
#include "common/errors/internal_failure.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "common/text/time.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>

namespace brackmoor::core {

namespace failed_commands {

namespace cj = common::json;
namespace ct = common::text;

constexpr std::size_t kCommandByteLimit = 1'000;
constexpr std::size_t kQuoteCharacters = 1'800;

// Entries must be lower case, since they are searched in the lower-cased output; a phrase with one
// capital letter would never match.
constexpr std::array<std::string_view, 7> kMissingPhrases = {
    "command not found", "is not recognized",  "no module named",   "cannot find module",
    "could not find package", "package not found", "package(s) not found"};
constexpr std::array<std::string_view, 5> kCompatibilityPhrases = {
    "unsupported platform", "not supported on this platform", "bad cpu type", "exec format error",
    "not a valid win32 application"};

/// The five patterns; "\s" is any Unicode White_Space and the anchors hold
/// the whole text (written here as ICU reads them).
enum class Pattern : std::size_t { Locate, Version, Package, MissingModule, Resolve };
// Must equal the number of Pattern values, whose order must be that of kPatternTexts, because the
// value is the index into the texts and the compiled patterns.
constexpr std::size_t kPatternCount = 5;
#define BRACKMOOR_WS R"([\p{White_Space}])"
// Each pattern has exactly one capturing group, the name that first_group returns; any further
// group must be a non-capturing one. "npm ls left-pad --depth=0" gives left-pad and "python3 -m
// pip show requests" gives requests. The first three must match the whole command, so "which git
// node" gives nothing, while the last two may match anywhere in their text.
constexpr std::array<std::string_view, kPatternCount> kPatternTexts = {
    R"(\A(?:command)" BRACKMOOR_WS R"(+-v|which|where|Get-Command))" BRACKMOOR_WS R"(+([A-Za-z0-9_.+@/-]+)\z)",
    R"(\A([A-Za-z0-9_.+@/-]+))" BRACKMOOR_WS R"(+(?:--version|-V|version)\z)",
    R"(\A(?:npm)" BRACKMOOR_WS R"(+(?:ls|list|view)|pnpm)" BRACKMOOR_WS R"(+(?:list|why)|yarn)" BRACKMOOR_WS
    R"(+(?:why|info)|(?:python[0-9.]*)" BRACKMOOR_WS R"(+-m)" BRACKMOOR_WS R"(+)?pip[0-9]*)" BRACKMOOR_WS
    R"(+show|pkg-config)" BRACKMOOR_WS R"(+--modversion|cargo)" BRACKMOOR_WS R"(+(?:tree)" BRACKMOOR_WS
    R"(+-i|info)))" BRACKMOOR_WS R"(+([A-Za-z0-9_.+@/-]+)(?:)" BRACKMOOR_WS R"(+--depth=0)?\z)",
    R"((?:No module named|Cannot find module))" BRACKMOOR_WS R"(+['"]([^'"]+)['"])",
    R"(require\.resolve\(['"]([A-Za-z0-9_.+@/-]+)['"]\))",
};
#undef BRACKMOOR_WS

// The patterns are compiled once for the process and only read afterwards, so threads may share
// them; the matcher, which holds the search state, is made anew for each search.
const icu::RegexPattern& compiled(Pattern which) {
  static std::once_flag once;
  static std::array<std::unique_ptr<icu::RegexPattern>, kPatternCount> patterns;
  std::call_once(once, [] {
    for (std::size_t i = 0; i < kPatternCount; ++i) {
      UParseError where{};
      UErrorCode status = U_ZERO_ERROR;
      patterns[i].reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(kPatternTexts[i]), 0, where, status));
      if (U_FAILURE(status) || !patterns[i]) common::fail_internal("static failed-command expression");
    }
  });
  return *patterns[static_cast<std::size_t>(which)];
}

/// Group 1 of the pattern's first match in `text`; none without a match.
/// The texts are bounded (1,000 bytes of command); the output search gets
/// ICU's time and stack limits.
std::optional<std::string> first_group(Pattern which, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  // The matcher refers to this string rather than copying it, so input must outlive matcher.
  const icu::UnicodeString input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(compiled(which).matcher(input, status));
  if (U_FAILURE(status) || !matcher) return std::nullopt;
  // The time limit is in ICU's own match steps, not milliseconds: 50,000 UTF-16 units give 64 +
  // 100 = 164. Reaching either limit sets status, and the search counts as no match.
  matcher->setTimeLimit(64 + input.length() / 500, status);
  matcher->setStackLimit(8 * 1024 * 1024, status);
  if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;
  std::string group;
  matcher->group(1, status).toUTF8String(group);
  if (U_FAILURE(status)) return std::nullopt;
  return group;
}

/// An output member: a text, or an object whose "message" is a text.
std::optional<std::string_view> output_text(const bj::object& result, std::string_view key) {
  const bj::value* member = result.if_contains(key);
  if (!member) return std::nullopt;
  if (const bj::string* text = member->if_string()) return std::string_view(*text);
  if (const bj::object* object = member->if_object()) return cj::string_member(*object, "message");
  return std::nullopt;
}

/// A whole number, as a code is written; none for anything else.
std::optional<std::int64_t> whole_number(const bj::value* value) {
  if (!value) return std::nullopt;
  if (const std::int64_t* i = value->if_int64()) return *i;
  // A JSON 127.0 counts as 127. The bounds keep the cast inside the 64-bit range, which ends near
  // 9.22e18; NaN fails the trunc comparison and infinity the bounds.
  if (const double* d = value->if_double();
      d && std::trunc(*d) == *d && *d >= -9.2e18 && *d <= 9.2e18) {
    return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

// One sign is enough: an exit code of 0 beside a non-null "error" still counts as failed.
bool failed(const bj::object& result) {
  if (cj::text_member(result, "status") == "failed") return true;
  if (const bj::value* error = result.if_contains("isError"); error && error->is_bool() && error->get_bool()) {
    return true;
  }
  for (std::string_view key : {"code", "exitCode"}) {
    if (auto code = whole_number(result.if_contains(key)); code && *code != 0) return true;
  }
  const bj::value* error = result.if_contains("error");
  return error && !error->is_null();
}

bool contains_any(std::string_view text, const auto& phrases) {
  for (std::string_view phrase : phrases) {
    if (text.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

/// dash's way of reporting a missing program: exit code 127 and ": not found".
bool dash_missing(const bj::object& result, std::string_view lower) {
  // "sh: 1: foo: not found" holds none of kMissingPhrases, and ": not found" alone can stand in
  // ordinary output, so it counts only together with the code.
  for (std::string_view key : {"code", "exitCode"}) {
    if (whole_number(result.if_contains(key)) == 127 && lower.find(": not found") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::string_view first_word(std::string_view command) {
  std::size_t end = 0;
  while (end < command.size()) {
    // At least one byte is taken, so the loop also ends on malformed UTF-8; a length running past
    // the end is cut by substr.
    const std::size_t length = std::max<std::size_t>(1, ct::utf8_sequence_length(command.substr(end)));
    const std::string_view character = command.substr(end, length);
    if (ct::contains_whitespace(character)) break;
    end += length;
  }
  return command.substr(0, end);
}

/// The first line of the quote that looks like a path ("/…" or "X:…").
bj::value discovered_path(std::string_view quote) {
  while (!quote.empty()) {
    const std::size_t end = quote.find('\n');
    std::string_view line = quote.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = ct::trim(line);
    if (!trimmed.empty() && (trimmed.front() == '/' || (trimmed.size() >= 3 && trimmed[1] == ':'))) {
      return bj::value(trimmed);
    }
    if (end == std::string_view::npos) break;
    quote.remove_prefix(end + 1);
  }
  return nullptr;
}

}  // namespace failed_commands

std::optional<bj::object> classify_failed_command(std::string_view command_text, const bj::value& result_value) {
  using namespace failed_commands;
  const bj::object* result = result_value.if_object();
  if (!result) return std::nullopt;
  const std::string_view status = cj::text_member(*result, "status");
  if (status == "running" || status == "pending") return std::nullopt;
  const std::string_view command = ct::trim(command_text);
  if (command.empty() || command.size() > kCommandByteLimit) return std::nullopt;
  std::string output;
  bool first = true;
  // stdout comes first, so its lines lead the quote and are the first ones discovered_path looks
  // at.
  for (std::string_view key : {"stdout", "stderr", "output", "text", "error"}) {
    auto text = output_text(*result, key);
    if (!text) continue;
    if (!first) output += '\n';
    output += *text;
    first = false;
  }
  if (ct::trim(output).empty()) return std::nullopt;

  // The phrases are looked for in this copy, while MissingModule searches the original output so
  // that the name keeps its case.
  const std::string lower = ct::to_lower(output);
  const bool has_failed = failed(*result);
  const bool missing_hit = contains_any(lower, kMissingPhrases) || dash_missing(*result, lower);
  const bool compat_hit = contains_any(lower, kCompatibilityPhrases);
  const std::string_view word = first_word(command);
  const auto located = first_group(Pattern::Locate, command);
  const auto versioned = first_group(Pattern::Version, command);
  const auto package = first_group(Pattern::Package, command);
  const auto missing_module = first_group(Pattern::MissingModule, output);
  const auto resolved = first_group(Pattern::Resolve, command);
  const bool names_package = package || missing_module || resolved;

  std::string kind;
  std::string capability;
  if (has_failed) {
    if (!missing_hit && !compat_hit) return std::nullopt;
    // The most exact name wins: "python app.py" failing with No module named 'requests' gives
    // requests, of type package, not python.
    capability = missing_module ? *missing_module : package ? *package : std::string(word);
    // A command in Windows form is filed as compatibility even when the output says the program
    // was not found.
    const bool windows_form = word.starts_with("Get-") || word.starts_with("Set-") ||
                              ct::ascii_iequals(word, "cmd") || command.find("C:\\") != std::string_view::npos;
    kind = windows_form || compat_hit ? "compatibility" : "missing";
  } else if (located) {
    // The order of the branches settles overlaps: "which version" fits both Locate and Version,
    // and becomes a discovery of "version", not a version check of "which".
    kind = "discovery";
    capability = *located;
  } else if (resolved && (command.starts_with("node -p ") || command.starts_with("node --print "))) {
    kind = "discovery";
    capability = *resolved;
  } else if (versioned) {
    kind = "version";
    capability = *versioned;
  } else if (package) {
    kind = "package";
    capability = *package;
  } else {
    return std::nullopt;
  }
  // discovered_path reads this cut text, so a path that starts after the first 1,800 characters is
  // not found.
  const std::string quote(ct::truncate_scalars(ct::trim(output), kQuoteCharacters));
  bj::object operation;
  operation.emplace("kind", kind);
  operation.emplace("resourceType", names_package ? "package" : "executable");
  operation.emplace("capability", capability);
  operation.emplace("command", command);
  operation.emplace("quote", quote);
  // A null path, as for every kind but discovery, makes operation_still_holds skip its path test.
  operation.emplace("path", kind == "discovery" ? discovered_path(quote) : bj::value());
  operation.emplace("observedAt", ct::now_rfc3339());
  return operation;
}

Task<Status> record_environment_failure(std::shared_ptr<AppCore> core, std::string chat_id, std::string message_id,
                                        std::string command, bj::value result, std::string receipt_id) {
  namespace cj = common::json;
  // Having nothing to record is a success, not an error; the same goes for a chat without a
  // project and a probe without an id below.
  auto classified = classify_failed_command(command, result);
  if (!classified) co_return Status{};
  bj::object operation = std::move(*classified);
  const std::optional<Project> project = operational_chat_project(*core, chat_id);
  if (!project) co_return Status{};
  // The probe gets a copy of the operation, which has no "environment" yet; the answer is stored
  // there afterwards.
  const bj::object environment =
      co_await core->host->role<EnvironmentHost>().probe_environment(clone_project_ref(*project), bj::value(operation));
  if (cj::member_or_null(environment, "id").is_null()) co_return Status{};
  operation["environment"] = environment;
  const bj::object receipt = operational_receipt(chat_id, message_id, cj::text_member(operation, "quote"), receipt_id);

  // The receipt and its duplicate check in one hold of the lock.
  std::vector<Chat> chats = with_workspace(*core, [&](WorkspaceState& workspace) {
    // The probe was awaited, so the chat or message may be gone by now and both are looked up
    // afresh. If one is missing, no receipt is kept but the memory is still written.
    if (Chat* chat = find_chat(workspace, chat_id)) {
      if (Message* message = find_message(*chat, message_id)) {
        bj::value& receipts = message->extra["operationalReceipts"];
        if (receipts.is_null()) receipts = bj::array();
        if (bj::array* list = receipts.if_array(); list && list->size() < kMessageReceiptLimit) {
          const bool known = std::ranges::any_of(*list, [&](const bj::value& entry) {
            return entry.is_object() && cj::member_or_null(entry.get_object(), "receiptId") == bj::value(receipt_id);
          });
          if (!known) list->push_back(receipt);
        }
      }
    }
    // Collected in the same hold, so the list handed to the memory store shows the state after the
    // receipt was added.
    return named_project_chats(workspace.chats, project->id);
  });

  bj::object args;
  args.emplace("kind", "fact");
  args.emplace("topic", cj::member_or_null(operation, "capability"));
  args.emplace("text", cj::member_or_null(operation, "quote"));
  args.emplace("source", receipt);
  // This nesting is the path /metadata/operation that observed_operation reads.
  args.emplace("metadata", bj::object{{"operation", operation}});
  auto learned = co_await core->host->role<ChatIndexHost>().project_memory_operation(
      "operation", project->id, std::string(chat_id), std::move(chats), std::move(args));
  // On an error no event goes out, and the receipt added above stays.
  if (!learned) co_return std::unexpected(std::move(learned.error()));
  emit_core_event(*core, bj::object{{"type", page_event("project-memory-changed")}, {"projectId", project->id}});
  co_return Status{};
}

bool memory_matches_outcome(std::string_view model_id, const Provider& provider, std::string_view category,
                            const bj::value& record) {
  namespace cj = common::json;
  const bj::object* fields = record.if_object();
  if (!fields || cj::string_member(*fields, "status") != "active") return false;
  const bj::value* metadata_value = fields->if_contains("metadata");
  const bj::object* metadata = metadata_value ? metadata_value->if_object() : nullptr;
  if (!metadata) return false;
  const std::string_view url = provider.url;
  const std::string_view endpoint = url.substr(0, url.find('?'));
  const bj::value* verified = metadata->if_contains("verified");
  // An absent text member is an empty optional and equals no text, so a record lacking one of the
  // ids never matches. Comparing "approvedQuote" with "text" ends the match once the remembered
  // text differs from what was approved.
  return cj::string_member(*metadata, "modelId") == model_id &&
         cj::string_member(*metadata, "providerId") == std::string_view(provider.id) &&
         cj::string_member(*metadata, "endpoint") == endpoint &&
         cj::string_member(*metadata, "category") == category &&
         cj::member_or_null(*metadata, "approvedQuote") == cj::member_or_null(*fields, "text") && verified &&
         verified->is_bool() && verified->get_bool();
}

}  // namespace brackmoor::core
