// The frontend group: index.html for the main window, src/pet.html for the
// pet window, hashed assets beside them. Nothing is inlined (the shell's
// scheme serves files, and the page's policy allows no inline script or
// data fonts), and no module preload polyfill is written into the pages.
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import preact from "@preact/preset-vite";
import { defineConfig, type Plugin } from "vite";

const root = __dirname;

// Files other pages load by their own names (the remote page takes the pet
// format reader from src/pet-format.mjs): written into the group as they stand.
function servedAsTheyStand(paths: string[]): Plugin {
  return {
    name: "served-as-they-stand",
    apply: "build",
    generateBundle() {
      for (const path of paths) {
        this.emitFile({ type: "asset", fileName: path, source: readFileSync(resolve(root, path)) });
      }
    },
  };
}

// The main page's policy names one nonce for style elements (the terminal
// makes its own and gives each this nonce): a fresh one for each build, and
// for a development server the nonce its pages are served with.
const STYLE_NONCE = "%STYLE_NONCE%";
function styleNonce(): Plugin {
  let nonce = "";
  return {
    name: "style-nonce",
    configResolved(config) {
      nonce = (config.command === "serve" && config.html?.cspNonce) || randomBytes(18).toString("base64");
    },
    transformIndexHtml: {
      order: "pre",
      handler: (html) => html.split(STYLE_NONCE).join(nonce),
    },
  };
}

export default defineConfig({
  root,
  base: "/",
  plugins: [preact(), styleNonce(), servedAsTheyStand(["src/pet-format.mjs"])],
  build: {
    outDir: process.env.BRACKMOOR_FRONTEND_OUT ?? resolve(root, "dist"),
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: true,
    sourcemap: false,
    target: "es2022",
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      input: {
        main: resolve(root, "index.html"),
        pet: resolve(root, "src/pet.html"),
      },
    },
  },
  server: { host: "127.0.0.1", strictPort: false },
});
