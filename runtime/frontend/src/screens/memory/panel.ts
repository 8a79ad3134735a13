// The Memory panel's row beside the chat; its code loads the first time it opens.
import { registerPanel } from "../../ui/panel/side-panel";

registerPanel("memory", "Memory", () => import("./MemoryPanel").then((module) => module.MemoryPanel));
