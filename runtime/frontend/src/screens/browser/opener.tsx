// The notice that a chat's model opened its shared browser: the chat shown
// now gets its Browser panel beside it.
import { useEffect } from "preact/hooks";
import { hasBridge, onEngineEvent } from "../../api/engine";
import { view } from "../../state/workspace";
import { sidePanel } from "../../ui/panel/side-panel";

export function SharedBrowserOpener() {
  useEffect(() => {
    if (!hasBridge()) return;
    return onEngineEvent((event) => {
      const notice = event as { type: string; chatId?: unknown };
      if (notice.type !== "open-shared-browser" || notice.chatId !== view.value?.activeChatId) return;
      if (sidePanel.value !== "browser") sidePanel.value = "browser";
    });
  }, []);
  return null;
}
