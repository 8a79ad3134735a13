// The tests of the front end's tools (the browser bridge, tools/ui-dev):
// in Node, one file at a time, each starting the real engine.
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/ui-dev/**/*.test.ts"],
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
