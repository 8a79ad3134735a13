// The tests of the front end's tools (the browser bridge, tools/ui-dev, and
// the contract's checks, tools/contract): in Node, one file at a time, the
// bridge's each starting the real engine.
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/ui-dev/**/*.test.ts", "tests/contract/**/*.test.ts"],
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
