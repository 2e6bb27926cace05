import { defineConfig } from "vitest/config";

// Tests of the real desktop application in a real window (Xvfb, openbox,
// WebKitWebDriver): tests/desktop. One file at a time, each with a display
// of its own; a sanitizer build starts slowly, so the limits are wide.
export default defineConfig({
  test: {
    include: ["tests/desktop/**/*.test.ts"],
    environment: "node",
    fileParallelism: false,
    testTimeout: 180_000,
    hookTimeout: 120_000,
  },
});
