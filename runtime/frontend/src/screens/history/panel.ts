// The History panel's row beside the chat; its code loads the first time it opens.
import { registerPanel } from "../../ui/panel/side-panel";

registerPanel("history", "History", () => import("./HistoryPanel").then((module) => module.HistoryPanel));
