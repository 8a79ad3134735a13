// The Board panel's row beside the chat; its code loads the first time it opens.
import { registerPanel } from "../../ui/panel/side-panel";

registerPanel("work", "Board", () => import("./WorkPanel").then((module) => module.WorkPanel));
