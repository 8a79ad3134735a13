// The Git panel's row beside the chat; its code loads the first time it opens.
import { registerPanel } from "../../ui/panel/side-panel";

registerPanel("git", "Git", () => import("./GitPanel").then((module) => module.GitPanel));
