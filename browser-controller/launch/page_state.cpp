/*
 * Builds the first record of a page from its DevTools session; title and address start empty.
 */
#include "browser-controller/launch/page_state.h"

#include "common/text/ids.h"

namespace brackmoor::browser {

PageRecord new_page_record(const DevToolsSession& page) {
  // Designated initialisers must keep PageRecord's declaration order, so reordering its fields
  // means reordering these.
  return PageRecord{.id = common::text::new_uuid_v4(),
                    .target_id = page.target_id(),
                    .references = {},
                    .revision = 0,
                    .mutation_revision = 0,
                    .navigation_pending = false,
                    .title = {},
                    .url = {},
                    .page = page};
}

}  // namespace brackmoor::browser
