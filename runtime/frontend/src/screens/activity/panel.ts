// The Activity panel's row beside the chat; its code loads the first time it opens.
import { registerPanel } from "../../ui/panel/side-panel";

registerPanel("activity", "Activity", () => import("./ActivityPanel").then((module) => module.ActivityPanel));
