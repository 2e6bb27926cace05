// The real file dialog of the real window, driven with the keyboard as a
// user would (xdotool on the test's display).

import type { DesktopApp } from "./app";
import { pause, waitUntil } from "../wait";

/** The program's windows on screen other than "main" (an open dialog). */
export function otherWindows(app: DesktopApp): string[] {
  try {
    return app.display
      .x("xdotool", ["search", "--onlyvisible", "--pid", String(app.pid)])
      .split("\n")
      .filter((id) => id !== "" && id !== app.window);
  } catch {
    return [];
  }
}

/** The dialog's X window once it is on screen: a window of the program other than "main". */
export async function dialogWindow(app: DesktopApp): Promise<string> {
  let found = "";
  await waitUntil(() => {
    found = otherWindows(app)[0] ?? "";
    return found !== "";
  }, 30_000);
  // Typing goes to it once it has the focus.
  app.display.x("xdotool", ["windowactivate", "--sync", found]);
  await pause(500);
  return found;
}

/** Types `path` into the dialog's location field and presses `key`. */
export function typeInDialog(app: DesktopApp, path: string, key: string) {
  // Ctrl+L opens the field (typing "/" would too, once the dialog is ready
  // for it), Ctrl+A replaces whatever it holds.
  app.display.x("xdotool", ["key", "ctrl+l", "sleep", "0.3", "key", "ctrl+a"]);
  app.display.x("xdotool", ["type", "--delay", "30", path]);
  app.display.x("xdotool", ["sleep", "0.5", "key", key]);
}

/**
 * Chooses `path` in the open dialog, until `chosen()` says the page has it.
 * A slow machine can lose the first keys while the dialog is still
 * settling; the dialog then stays open, and the path is typed again.
 */
export async function chooseInDialog(app: DesktopApp, path: string, chosen: () => Promise<boolean>): Promise<void> {
  for (let attempt = 1; ; attempt++) {
    typeInDialog(app, path, "Return");
    try {
      await waitUntil(chosen, 10_000);
      return;
    } catch (error) {
      if (attempt === 3) throw error;
    }
  }
}
