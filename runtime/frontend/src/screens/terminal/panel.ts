// The Terminal panel's row beside the chat; its code loads the first time it opens.
import { registerPanel } from "../../ui/panel/side-panel";

registerPanel("terminal", "Terminal", () => import("./TerminalPanel").then((module) => module.TerminalPanel));
