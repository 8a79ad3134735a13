// The frontend group: index.html for the main window, src/pet.html for the
// pet window, hashed assets beside them. Nothing is inlined (the shell's
// scheme serves files, and the page's policy allows no inline script or
// data fonts), and no module preload polyfill is written into the pages.
import { resolve } from "node:path";
import preact from "@preact/preset-vite";
import { defineConfig } from "vite";

const root = __dirname;

export default defineConfig({
  root,
  base: "/",
  plugins: [preact()],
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
