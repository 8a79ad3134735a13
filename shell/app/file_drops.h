// The main window's view takes files dropped on it from other programs:
// the shell reads them and hands them to the page on its drop channel.
#pragma once

#include <webkit2/webkit2.h>

namespace brackmoor::shell {

/// From now on a drop of files' addresses (text/uri-list) from another
/// program onto `view` is the shell's own: WebKit never sees it (so it
/// never becomes a navigation), and the page hears the files on
/// kDroppedFilesChannel. Drags that start in the view itself, and drops of
/// anything else, stay WebKit's. On the user-interface thread.
void take_file_drops(WebKitWebView* view);

}  // namespace brackmoor::shell
