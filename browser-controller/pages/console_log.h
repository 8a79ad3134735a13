// The entries a page's events leave in the controller's console log and
// request log (ConsoleLog: per target the newest 100, at most 24 targets),
// built from the DevTools events as the browser sent them. Every text taken
// from a page is cut to its limit at a character boundary.
#pragma once

#include "browser-controller/launch/entry_store.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brackmoor::browser {

/// The controller's kind of per-target entry store.
using ConsoleLog = EntryStore;

/// The most bytes of an entry's message.
inline constexpr std::size_t kEntryMessageBytes = 4'000;
/// The most bytes of an entry's source.
inline constexpr std::size_t kEntrySourceBytes = 1'000;
/// The most bytes of a request entry's method.
inline constexpr std::size_t kRequestMethodBytes = 16;
/// The most bytes of a request entry's address.
inline constexpr std::size_t kRequestUrlBytes = 2'048;

/// The longest whole-character prefix of `text` within `limit` bytes.
std::string cut_entry_text(std::string_view text, std::size_t limit);

/// Milliseconds since the Unix epoch at `now`: 0 before the epoch, the
/// largest value when the count does not fit.
std::uint64_t entry_time_ms(std::chrono::system_clock::time_point now);
/// entry_time_ms of the wall clock now.
std::uint64_t entry_time_now_ms();

/// The text of one console argument (a RemoteObject): a string value as
/// itself, any other value as compact JSON, else its description, else its
/// unserializable value, else its type's name.
std::string console_argument_text(const boost::json::object& argument);

/// The entry of a Runtime.consoleAPICalled event: its type as the level,
/// the arguments' texts joined by single spaces, the first stack frame's
/// address and one-based line.
ConsoleEntry console_call_entry(const boost::json::object& event, std::uint64_t at_ms);

/// The entry of a Runtime.exceptionThrown event: level "error", the
/// exception's description (else the details' text), the details' address
/// and one-based line.
ConsoleEntry exception_entry(const boost::json::object& event, std::uint64_t at_ms);

/// Whether a Page.javascriptDialogOpening event is a leave-page question,
/// which is accepted; every other dialog is dismissed.
bool dialog_is_accepted(const boost::json::object& event);

/// The entry of a Page.javascriptDialogOpening event once answered: level
/// "dialog", "{type} dismissed: {message}" ("beforeunload accepted: {message}"
/// for the accepted leave-page question), the dialog's address, no line.
ConsoleEntry dialog_entry(const boost::json::object& event, std::uint64_t at_ms);

/// The entry of a Fetch.requestPaused event: level "request", the method
/// (16 bytes), the address (2,048 bytes), no line.
ConsoleEntry request_entry(const boost::json::object& event, std::uint64_t at_ms);

}  // namespace brackmoor::browser
