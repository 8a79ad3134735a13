// Spells a page event's name through page_event(). Built by the test on
// demand, never with the tree: as it is, the name is none of the table's and
// the build must fail in page_event; with BRACKMOOR_LISTED_EVENT the name is
// the table's and the same file must build, so the failure is the table's
// and not a missing header or flag.
#include "app-core/core/page_events.h"

namespace brackmoor::core {

std::string_view spelled() {
#ifdef BRACKMOOR_LISTED_EVENT
  return page_event("delta");
#else
  return page_event("made-up");
#endif
}

}  // namespace brackmoor::core
