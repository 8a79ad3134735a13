// The points between two steps of the local-file layer where another
// program could change a folder. Builds with fault injection let a test hook
// in there and make that change, to show it is refused or left alone;
// elsewhere reaching a step does nothing.
#pragma once

#include <functional>
#include <string_view>

namespace brackmoor::cloud::local {

/// A point between two steps.
enum class LocalStep {
  BeforeContentRead,  ///< a file is open and checked; its bytes are not read yet
  AfterListing,       ///< a folder is listed; none of its entries is opened yet
  BeforeMove,         ///< an object is checked; it is not yet moved into its holding folder
  BeforeDelete,       ///< an object lies in its holding folder; it is not yet proven and removed
  BeforePublish,      ///< a new file is written and flushed; it does not have its name yet
  AfterPublish,       ///< a new file has its name; it is not yet confirmed through it
};

namespace detail {
/// Marks that the calling thread reached `step`, about the object `name`
/// (the entry's or file's name; for BeforeDelete the holding folder's; empty
/// for AfterListing).
void reach_step(LocalStep step, std::string_view name);
}  // namespace detail

#ifdef BRACKMOOR_FAULT_INJECTION
/// Sees each step the calling thread reaches.
using LocalStepHook = std::function<void(LocalStep step, std::string_view name)>;

/// Installs a hook for the calling thread while it lives, and puts back the
/// one before it afterwards.
class ScopedLocalStepHook {
 public:
  explicit ScopedLocalStepHook(LocalStepHook hook);
  ~ScopedLocalStepHook();
  ScopedLocalStepHook(const ScopedLocalStepHook&) = delete;
  ScopedLocalStepHook& operator=(const ScopedLocalStepHook&) = delete;

 private:
  LocalStepHook previous_;
};
#endif

}  // namespace brackmoor::cloud::local
