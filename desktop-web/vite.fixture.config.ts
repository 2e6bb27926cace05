import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vite";

// The widget fixture of the browser tests: the page's own widgets and style
// sheet, mounted on a test page that drives them. Built with the page's
// settings, outside dist/ so that it never ships.
export const fixtureOutDir = fileURLToPath(new URL("../build/page-fixture", import.meta.url));

export default defineConfig({
  root: fileURLToPath(new URL("tests/fixture", import.meta.url)),
  plugins: [react(), tailwindcss()],
  build: {
    outDir: fixtureOutDir,
    emptyOutDir: true,
    modulePreload: { polyfill: false },
  },
});
