// Start-up failures end the program with status 101 and a message; the
// desktop entry hands holvane: links to the program.

import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { makeDirs, removeDirs, REPO_DIR, runProgram } from "./app";

describe("start-up", () => {
  it("ends with 101 and says so when there is no display", () => {
    const dirs = makeDirs(null);
    try {
      const run = runProgram([], dirs.env);
      expect(run.code).toBe(101);
      expect(run.stderr).toContain("error while running Holvane desktop: cannot open display");
    } finally {
      removeDirs(dirs);
    }
  });

  it("is registered for holvane: links by its desktop entry, which the program never writes itself", () => {
    const entry = join(REPO_DIR, "desktop-shell", "holvane-desktop.desktop");
    const check = spawnSync("desktop-file-validate", [entry], { encoding: "utf8" });
    expect(check.stdout + check.stderr).toBe("");
    expect(check.status).toBe(0);
    const text = readFileSync(entry, "utf8");
    expect(text).toMatch(/^MimeType=x-scheme-handler\/holvane;$/m);
    expect(text).toMatch(/^Exec=holvane-desktop %u$/m);
  });
});
