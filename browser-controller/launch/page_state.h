// The pages a controller tracks and which one is selected: the state every
// page operation works on under the controller's page-state lock.
#pragma once

#include "browser-controller/devtools/devtools_session.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brackmoor::browser {

/// One tracked page.
struct PageRecord {
  /// A lower-case version-4 UUID made when tracking began; names the page to callers.
  std::string id;
  /// The page's DevTools target id.
  std::string target_id;
  /// The element references the last observation handed out.
  std::set<std::string> references;
  /// Raised by every observation and every retirement of the references.
  std::uint64_t revision = 0;
  /// The page-side change count the last observation reported.
  std::uint64_t mutation_revision = 0;
  /// Set while a navigation is outstanding or was abandoned.
  bool navigation_pending = false;
  /// The page's title as the browser's target list last told it, at most 256 bytes.
  std::string title{};
  /// The page's address as the browser's target list last told it, at most 2,048 bytes.
  std::string url{};
  /// The page on the DevTools connection.
  DevToolsSession page;
};

/// A viewport in CSS pixels.
struct PageViewport {
  std::uint32_t width = 0;   ///< CSS pixels
  std::uint32_t height = 0;  ///< CSS pixels
};

/// The page state behind the page-state lock.
struct PageState {
  /// One record per tracked page, in the order they were taken in.
  std::vector<PageRecord> pages;
  /// The selected record's id; empty when there are no pages.
  std::string selected_page_id;
  /// The last address accepted for each tracked target.
  std::map<std::string, std::string> target_urls;
  /// Applied to every page taken in; absent after the launch.
  std::optional<PageViewport> live_view_viewport;
};

/// A record for `page`: a fresh id, its target id, no references, revisions 0.
PageRecord new_page_record(const DevToolsSession& page);

}  // namespace brackmoor::browser
