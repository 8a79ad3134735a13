// The remote page, as the engine's remote server serves it: exactly
// src/remote-ui/index.html (as "/"), src/remote-ui/script.js (a classic
// script, one file with Preact inside) and src/remote-ui/styles.css, laid
// into the main build's output folder, which this build does not empty.
// The shared rendering stays outside, loaded at run time as /assets/quen.js
// (lib/quen-ui, vite.quen.config.ts); pet-format.mjs and the fonts come
// from the other two builds.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import preact from "@preact/preset-vite";
import { defineConfig, type Plugin } from "vite";

const root = __dirname;
const FOLDER = "src/remote-ui";
const SERVED = [`${FOLDER}/index.html`, `${FOLDER}/script.js`, `${FOLDER}/styles.css`];

// The page itself is written as it stands: it names the served addresses, not
// the build's files, and the server's policy allows no inline script.
function servedPage(): Plugin {
  return {
    name: "remote-page",
    apply: "build",
    enforce: "post",
    generateBundle(_options, bundle) {
      this.emitFile({ type: "asset", fileName: `${FOLDER}/index.html`, source: readFileSync(resolve(root, FOLDER, "index.html")) });
      const written = Object.keys(bundle).sort();
      const extra = written.filter((name) => !SERVED.includes(name));
      if (extra.length || written.length !== SERVED.length) {
        this.error(`the remote page must build to ${SERVED.join(", ")} alone; it wrote ${written.join(", ")}`);
      }
    },
  };
}

export default defineConfig({
  root,
  base: "/",
  publicDir: false,
  plugins: [preact(), servedPage()],
  define: { "process.env.NODE_ENV": JSON.stringify("production") },
  build: {
    outDir: process.env.BRACKMOOR_FRONTEND_OUT ?? resolve(root, "dist"),
    emptyOutDir: false,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    sourcemap: false,
    target: "es2022",
    minify: true,
    lib: {
      entry: resolve(root, FOLDER, "main.tsx"),
      formats: ["iife"],
      name: "WrenhollowRemote",
      fileName: () => `${FOLDER}/script.js`,
    },
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        assetFileNames: (asset) => (asset.name?.endsWith(".css") ? `${FOLDER}/styles.css` : `${FOLDER}/[name][extname]`),
      },
    },
  },
});
