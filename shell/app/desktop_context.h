// What the desktop host methods outside the window code reach of the
// application: the shared state, the windows (as parents for dialogs) and
// the application's exits. Filled once by the window side; used on the
// user-interface thread unless a member says otherwise.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

typedef struct _GtkWindow GtkWindow;

namespace brackmoor::shell {

struct Bridge;

struct DesktopContext {
  /// The shared state; null only in tests without an engine link.
  std::shared_ptr<Bridge> bridge;
  /// The toplevel of the window labelled `label`, or null when there is none
  /// (a dialog then has no parent). Called with `windows` as first argument.
  GtkWindow* (*parent_for)(void* windows, std::string_view label) = nullptr;
  void* windows = nullptr;
  /// Ends the application with the code (after the final exit's clean-up).
  std::function<void(int)> request_exit;
};

}  // namespace brackmoor::shell
