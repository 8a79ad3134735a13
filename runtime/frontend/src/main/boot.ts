// The main window's entry: the palette first, so the first paint is in it,
// then the page, then the start.
import { effect } from "@preact/signals";
import { h, render } from "preact";
import "../ui/base.css";
import "./app.css";
import { renderInFrames } from "../render/frame";
import { listenForCatalog } from "../screens/providers/catalog";
import { start } from "../state/app";
import { view } from "../state/workspace";
import { applyAppearance, readAppearance } from "../ui/appearance";
import { App } from "./App";

const boot = readAppearance(window.__BRACKMOOR_BOOT_APPEARANCE__);
applyAppearance(boot);

effect(() => {
  const saved = view.value?.settings?.appearance;
  if (saved) applyAppearance(readAppearance(saved, boot));
});

const root = document.documentElement;
const hidden = () => (root.dataset.hidden = String(document.hidden));
document.addEventListener("visibilitychange", hidden);
hidden();

// Files dropped beside the composer are not opened in place of the page.
const keepFiles = (event: DragEvent) => {
  if (event.dataTransfer?.types.includes("Files")) event.preventDefault();
};
window.addEventListener("dragover", keepFiles);
window.addEventListener("drop", keepFiles);

// Re-renders wait for the frame, where the stream's writes are made too.
renderInFrames();
const app = document.getElementById("app");
if (app) render(h(App, null), app);
// The engine sends its model catalogue once at its start, unasked: keep it
// from the first moment, so the providers' settings have it when opened.
listenForCatalog();
void start();
