import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vitest/config";

// The page the desktop window loads. The shell serves dist/ from its embedded
// assets under a strict content security policy, so the build must produce
// exactly one document, one script module and one style sheet, and nothing
// inline.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  // The shell's development builds load the page from this address.
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The preload polyfill would be one more script for the policy to admit;
    // the page has a single module, so it has nothing to preload.
    modulePreload: { polyfill: false },
    // The page runs in the desktop window's web view alone, so its script
    // and style sheet are written for that engine (WebKit, of the version
    // the style library itself needs at least) and carry no fallbacks for
    // other browsers: no prefixed duplicates of the style sheet's masks, and
    // selectors that need no splitting. The sheet is 7 KB smaller.
    target: "safari16.4",
    cssTarget: "safari16.4",
    // Every picture stays a separate file or a data: URL (the policy allows
    // both); fonts come from the system.
    assetsInlineLimit: 4096,
    // The script's Chinese texts and symbols are written as \u escapes: a
    // script with no character beyond ASCII is kept by the web view as 8-bit
    // text, which it parses sooner and in half the memory of the 16-bit text
    // that one such character makes of the whole script.
    rolldownOptions: { output: { charset: "ascii" } },
  },
  test: {
    include: ["src/**/*.test.{ts,tsx}"],
    environment: "node",
  },
});
