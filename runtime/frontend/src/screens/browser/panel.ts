// The Browser panel's row beside the chat; its code loads the first time it opens.
import { registerPanel } from "../../ui/panel/side-panel";

registerPanel("browser", "Browser", () => import("./BrowserPanel").then((module) => module.BrowserPanel));
