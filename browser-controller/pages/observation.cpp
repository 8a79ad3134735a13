/*
 * Observes the selected page by running a script in it, and records in the page's entry which
 * element references are now valid. Each run offers the script a batch of new references and the
 * next revision number, then parses the answer, bounds it and checks it against that batch. The
 * entry's revision and references are written only after all checks have passed, so a failed
 * observation leaves them as they were.
 */
#include "browser-controller/pages/observation.h"

#include "browser-controller/pages/controller_state.h"
#include "browser-controller/pages/page_registry.h"
#include "browser-controller/pages/page_scripts.h"
#include "browser-controller/pages/wait_steps.h"
#include "common/text/ids.h"

#include <boost/json/value.hpp>

#include <set>
#include <utility>

namespace brackmoor::browser {

using common::async::CancellationToken;
using common::async::Task;
using Error = BrowserControllerError;

// Random UUIDs keep a reference from an earlier observation from matching an element of a later
// one.
std::vector<std::string> fresh_references(std::size_t count) {
  std::vector<std::string> references;
  references.reserve(count);
  for (std::size_t made = 0; made < count; ++made) references.push_back(common::text::new_uuid_v4());
  return references;
}

Task<std::expected<PageObservation, Error>> observe_page(BrowserController& controller, CancellationToken token) {
  const CancellationToken steps = operation_cancellation(controller, token);
  std::expected<ControllerStateGuard, Error> guard = co_await lock_refreshed_state(controller, steps);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  std::expected<PageEntry*, Error> selected = selected_page_entry(**guard);
  if (!selected) co_return std::unexpected(std::move(selected.error()));

  // The lock is held to the end: the entry stays where it is.
  PageEntry& entry = **selected;
  // Only a proposal until the end: with the entry at 4 the script is given 5, and if the run fails
  // the entry stays at 4 and the next run proposes 5 again.
  const std::uint64_t revision = entry.revision + 1;
  const ObservationConfig config{.page_id = entry.id, .revision = revision, .references = fresh_references()};
  std::string script = build_observation_script(observation_config_json(config), page_state_key(entry.id));
  std::expected<boost::json::value, Error> evaluated = co_await evaluate_unless_cancelled(entry.page, std::move(script), steps);
  if (!evaluated) co_return std::unexpected(std::move(evaluated.error()));
  std::expected<ObservationData, Error> read = read_observation_result(*evaluated);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // The number of references offered is passed as the bound, since each element needs one of its
  // own.
  if (std::expected<void, Error> bounded = apply_observation_limits(*read, config.references.size()); !bounded) {
    co_return std::unexpected(std::move(bounded.error()));
  }

  // Only the references offered, each once: a page that rewrote the
  // script's answer gets no reference of its own making.
  const std::set<std::string> offered(config.references.begin(), config.references.end());
  // Collects the references really used. If a and b were offered, an answer of a, a fails on the
  // second insert and an answer of c fails the lookup; an answer of a alone is accepted and b is
  // dropped.
  std::set<std::string> references;
  for (const ActionableElement& element : read->elements) {
    if (!offered.contains(element.reference) || !references.insert(element.reference).second) {
      co_return std::unexpected(Error::operation("observation returned a reference it was not offered"));
    }
  }
  // No wait lies between these writes, so the revision, the mutation revision and the references
  // change together. The mutation revision has to be read before the data is moved into the
  // result.
  entry.revision = revision;
  entry.mutation_revision = read->mutation_revision;
  entry.references = std::move(references);
  co_return PageObservation{.tab_id = entry.id, .page_id = config.page_id, .data = std::move(*read), .revision = revision};
}

}  // namespace brackmoor::browser
