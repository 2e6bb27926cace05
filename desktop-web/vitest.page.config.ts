import { defineConfig } from "vitest/config";

// Tests of the built page: its files, and the page and widget fixture in
// Chromium. Browsers start one file at a time so that a 2-core machine is
// not swamped.
export default defineConfig({
  test: {
    include: ["tests/page/**/*.test.ts"],
    environment: "node",
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 120_000,
  },
});
