// The page's native transport in the real window: commands by exact name,
// only with the launch token of the application's top frame.

import { describe, expect, it } from "vitest";
import { desktopSuite } from "./suite";

const suite = desktopSuite();

describe("native transport", () => {
  it("answers known commands and refuses every other name with that name", async () => {
    const app = await suite.launch();
    expect(await app.invoke("deep_link.current")).toEqual({ result: [] });
    for (const name of [
      "Deep_link.current",
      "deep_link.current ",
      "DEEP_LINK.CURRENT",
      "window.maximize",
      "process.exit",
      "child_process.spawn",
      "",
      "deep_link",
    ]) {
      expect(await app.invoke(name), name).toEqual({ error: `${name} not allowed` });
    }
  });

  it("refuses a message without the launch token, naming its command", async () => {
    const app = await suite.launch();
    const outside = { error: "deep_link.current not allowed outside the application's page" };
    expect(await app.post({ command: "deep_link.current", args: {} }, false)).toEqual(outside);
    expect(await app.post({ command: "deep_link.current", args: {}, token: "0".repeat(32) }, false)).toEqual(outside);
    expect(await app.post({ command: "deep_link.current", args: [] })).toEqual({
      error: "invalid arguments for deep_link.current",
    });
    expect(await app.post({ args: {} })).toEqual({ error: "malformed shell message" });
    // The token cannot be replaced by the page.
    expect(
      await app.session.execute(
        `try { window.__HOLVANE_SHELL_TOKEN__ = "x"; delete window.__HOLVANE_SHELL_TOKEN__; } catch (e) {}
         return typeof window.__HOLVANE_SHELL_TOKEN__ === "string" && window.__HOLVANE_SHELL_TOKEN__ !== "x";`,
      ),
    ).toBe(true);
  });
});
