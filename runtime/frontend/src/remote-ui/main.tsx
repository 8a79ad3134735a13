// The remote page's start: its styles and the page drawn into <body>.
import { render } from "preact";
import "../ui/base.css";
import { App } from "./App";
import "./remote.css";

function start(): void {
  const root = document.getElementById("app");
  if (root) render(<App />, root);
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
else start();
