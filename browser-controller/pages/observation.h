// Observing the selected page: the observation script lists the page's
// visible controls under a hundred fresh references and leaves its state on
// the page's window under the page's own key; the controller reads what it
// returns strictly, bounds it, and takes the returned references as the
// page's reference set under a new observation revision. Element actions
// must present that revision and one of those references.
#pragma once

#include "browser-controller/launch/browser_controller.h"
#include "browser-controller/launch/browser_controller_error.h"
#include "browser-controller/pages/result_records.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace brackmoor::browser {

/// One observation of a page.
struct PageObservation {
  /// The observed page's id (the tab id callers pass back).
  std::string tab_id;
  /// The page id the script's configuration carried: the same text.
  std::string page_id;
  /// Title (256 bytes), address (2,048 bytes) and text (16,384 bytes), cut
  /// at characters; at most 100 elements, each with its reference.
  ObservationData data;
  /// The observation revision an element action must present.
  std::uint64_t revision = 0;
};

/// The observation configuration's references: `count` fresh version-4
/// UUIDs in lower-case text.
std::vector<std::string> fresh_references(std::size_t count = kObservationReferenceCount);

/// Observes the selected page under the state lock, after the registry was
/// brought up to date: the observation script with revision (the entry's
/// plus 1), 100 fresh references and the page's state key, evaluated and
/// read as ObservationData. Only a successful observation changes the
/// entry: its revision, its mutation revision and its reference set (the
/// returned elements' references). Failures: Cancelled (`token` or the
/// controller's own cancellation), the refresh's error, Operation "no
/// selected page is available", Operation with the client's or the
/// reader's text ("No value found" among them), Operation "observation
/// exceeded its element limit".
common::async::Task<std::expected<PageObservation, BrowserControllerError>> observe_page(
    BrowserController& controller, common::async::CancellationToken token);

}  // namespace brackmoor::browser
