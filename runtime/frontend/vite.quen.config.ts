// The shared rendering as one standalone script for pages without the main
// window's bundle (the remote page among them): lib/quen-ui/script.js (an ES
// module, every language inlined, since such a page is served fixed file
// names only), lib/quen-ui/styles.css and the two font faces it names, laid
// into the main build's output folder, which this build does not empty.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { defineConfig, type Plugin } from "vite";

const root = __dirname;
const FOLDER = "lib/quen-ui";
const FONT_LIMIT = 256_000;

// The DM Serif Display italic faces, from the font's npm package.
const FONTS = [
  {
    name: "dm-serif-display-italic-latin.woff2",
    from: "dm-serif-display-latin-400-italic.woff2",
    range:
      "U+0000-00FF, U+0131, U+0152-0153, U+02BB-02BC, U+02C6, U+02DA, U+02DC, U+0304, U+0308, U+0329, " +
      "U+2000-206F, U+20AC, U+2122, U+2191, U+2193, U+2212, U+2215, U+FEFF, U+FFFD",
  },
  {
    name: "dm-serif-display-italic-latin-ext.woff2",
    from: "dm-serif-display-latin-ext-400-italic.woff2",
    range:
      "U+0100-02BA, U+02BD-02C5, U+02C7-02CC, U+02CE-02D7, U+02DD-02FF, U+0304, U+0308, U+0329, " +
      "U+1D00-1DBF, U+1E00-1E9F, U+1EF2-1EFF, U+2020, U+20A0-20AB, U+20AD-20C0, U+2113, U+2C60-2C7F, U+A720-A7FF",
  },
];

function fontFaces(): Plugin {
  return {
    name: "quen-ui-fonts",
    enforce: "post",
    generateBundle(_options, bundle) {
      const faces: string[] = [];
      for (const font of FONTS) {
        const source = readFileSync(resolve(root, "node_modules/@fontsource/dm-serif-display/files", font.from));
        if (source.length >= FONT_LIMIT) {
          this.error(`${font.from} is ${source.length} bytes; a served font must stay under ${FONT_LIMIT}`);
        }
        this.emitFile({ type: "asset", fileName: `${FOLDER}/fonts/${font.name}`, source });
        faces.push(
          "@font-face {\n" +
            '  font-family: "DM Serif Display";\n' +
            "  font-style: italic;\n" +
            "  font-weight: 400;\n" +
            "  font-display: swap;\n" +
            `  src: url("fonts/${font.name}") format("woff2");\n` +
            `  unicode-range: ${font.range};\n` +
            "}\n",
        );
      }
      const styles = bundle[`${FOLDER}/styles.css`];
      if (!styles || styles.type !== "asset") {
        this.error(`the build wrote no ${FOLDER}/styles.css (it wrote ${Object.keys(bundle).join(", ")})`);
      }
      styles.source = faces.join("") + String(styles.source);
    },
  };
}

export default defineConfig({
  root,
  base: "./",
  publicDir: false,
  plugins: [fontFaces()],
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
      entry: resolve(root, "src/render/quen-ui.ts"),
      formats: ["es"],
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
