// The main window's page tests: the built front end in Chromium through
// scripts/ui-dev and the real engine, one file at a time.
import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

export default defineConfig({
  root: resolve(__dirname, "../.."),
  test: {
    environment: "node",
    include: ["tests/main/**/*.test.ts"],
    globalSetup: ["tests/main/build-once.ts"],
    fileParallelism: false,
    testTimeout: 90_000,
    hookTimeout: 120_000,
  },
});
