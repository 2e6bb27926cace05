// Texts from users and servers (messages, names, error texts) reach the
// screen only as text. The page's sources must hold no way to insert markup.

import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const srcDir = fileURLToPath(new URL(".", import.meta.url));
const MARKUP_SINKS =
  /dangerouslySetInnerHTML|\.innerHTML\b|\.outerHTML\b|insertAdjacentHTML|document\.write|createContextualFragment/;

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sources(path);
    return /\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) ? [path] : [];
  });
}

describe("page sources", () => {
  it("never insert markup", () => {
    const offenders = sources(srcDir).filter((file) => MARKUP_SINKS.test(readFileSync(file, "utf8")));
    expect(offenders).toEqual([]);
  });
});
