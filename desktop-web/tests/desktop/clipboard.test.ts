// The invite link in the real window: the page writes it to the clipboard
// after it has waited for the invite, and the X clipboard then holds it for
// other applications.

import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { REPO_DIR } from "./app";
import { clickAt } from "./display";
import { desktopSuite } from "./suite";
import { waitUntil } from "../wait";

const suite = desktopSuite();

const SCENARIO = join(REPO_DIR, "desktop-web", "tests", "fixtures", "daemon", "vpn-down.json");

describe("clipboard", () => {
  it("holds the copied invite link for other applications", async () => {
    const app = await suite.launch({
      // The invite takes a moment, as the service's does.
      bridge: {
        include: [SCENARIO],
        methods: { "lobbies.invite": { result: { code: "0123456789abcdef" }, delay_ms: 300 } },
      },
    });
    const body = () => app.session.execute<string>("return document.body.innerText");
    await waitUntil(async () => (await body()).includes("邀请"), 30_000);
    // A real click, as the user's.
    const invite = await app.session.execute<string>(
      `const b = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "邀请");
       b.id = "invite-button";
       return b.id;`,
    );
    const p = await app.screenPoint(`#${invite}`);
    clickAt(app.display, p.x, p.y);
    await waitUntil(async () => /邀请链接已复制|复制失败/.test(await body()), 15_000);
    expect(await body()).toContain("邀请链接已复制");
    expect(app.display.x("xclip", ["-o", "-selection", "clipboard"])).toBe(
      "holvane://invite?lobby_id=7f3a9c2e4b1d48e6a0c5f2b9d8e1a374&code=0123456789abcdef",
    );
  });
});
