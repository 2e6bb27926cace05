// For a test file: one X display for all its tests, and the programs a
// test launches closed when it ends.

import { afterAll, afterEach, beforeAll } from "vitest";
import { DesktopApp, type LaunchOptions } from "./app";
import { startDisplay, type Display } from "./display";

export function desktopSuite() {
  let display: Display | undefined;
  const apps: DesktopApp[] = [];
  const cleanups: Array<() => void | Promise<void>> = [];
  beforeAll(async () => {
    display = await startDisplay();
  });
  afterEach(async () => {
    for (const app of apps.splice(0)) await app.close();
    for (const cleanup of cleanups.splice(0).reverse()) await cleanup();
  });
  afterAll(async () => {
    await display?.stop();
  });
  return {
    get display(): Display {
      if (!display) throw new Error("the display has not started");
      return display;
    },
    async launch(options?: LaunchOptions): Promise<DesktopApp> {
      const app = await DesktopApp.launch(this.display, options);
      apps.push(app);
      return app;
    },
    /** Runs `cleanup` when the current test ends. */
    defer(cleanup: () => void | Promise<void>): void {
      cleanups.push(cleanup);
    },
  };
}
