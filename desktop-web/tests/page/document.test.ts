// The built document as the shell embeds it: one HTML file, one script module
// and one style sheet under /assets/ with content hashes, nothing inline.

import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { DIST_DIR } from "./harness";

const html = readFileSync(join(DIST_DIR, "index.html"), "utf8");

describe("built document", () => {
  it("has the page's head and an empty root", () => {
    expect(html).toMatch(/^<!doctype html>/i);
    expect(html).toMatch(/<html lang="zh-CN" data-theme="holvane">/);
    expect(html).toContain('<meta charset="UTF-8" />');
    expect(html).toContain('<meta name="viewport" content="width=device-width,initial-scale=1" />');
    expect(html).toContain('<meta name="theme-color" content="#11131a" />');
    expect(html).toContain("<title>Holvane</title>");
    const body = html.slice(html.indexOf("<body>") + "<body>".length, html.indexOf("</body>")).trim();
    expect(body).toBe('<div id="root"></div>');
  });

  it("refers to exactly one hashed module and one hashed style sheet, and these are the only assets", () => {
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    expect(scripts).toHaveLength(1);
    const [, scriptAttrs, scriptBody] = scripts[0];
    expect(scriptBody.trim()).toBe("");
    expect(scriptAttrs).toContain('type="module"');
    const script = /src="([^"]+)"/.exec(scriptAttrs)?.[1];
    expect(script).toMatch(/^\/assets\/index-[A-Za-z0-9_-]{8,}\.js$/);

    const links = [...html.matchAll(/<link\b[^>]*>/g)].map((m) => m[0]);
    expect(links).toHaveLength(1);
    const sheet = /href="([^"]+)"/.exec(links[0])?.[1];
    expect(links[0]).toContain('rel="stylesheet"');
    expect(sheet).toMatch(/^\/assets\/index-[A-Za-z0-9_-]{8,}\.css$/);

    expect(readdirSync(join(DIST_DIR, "assets")).sort()).toEqual(
      [script, sheet].map((p) => p!.slice("/assets/".length)).sort(),
    );
  });

  // One character beyond ASCII makes the web view keep and parse the whole
  // script as 16-bit text.
  it("is written in ASCII alone", () => {
    const beyondAscii = (text: string) => [...text].filter((c) => c.charCodeAt(0) > 0x7f).slice(0, 5);
    for (const file of readdirSync(join(DIST_DIR, "assets"))) {
      expect(beyondAscii(readFileSync(join(DIST_DIR, "assets", file), "utf8")), file).toEqual([]);
    }
    expect(beyondAscii(html), "index.html").toEqual([]);
  });

  it("has nothing the policy would have to admit inline", () => {
    expect(html).not.toMatch(/<style\b/i);
    expect(html).not.toMatch(/\sstyle=/i);
    expect(html).not.toMatch(/\son[a-z]+=/i);
    expect(html).not.toMatch(/javascript:/i);
  });

  it("carries the page theme and no other", () => {
    const sheet = readdirSync(join(DIST_DIR, "assets")).find((f) => f.endsWith(".css"))!;
    const css = readFileSync(join(DIST_DIR, "assets", sheet), "utf8");
    const themes = new Set([...css.matchAll(/\[data-theme=([a-z0-9-]+)\]/g)].map((m) => m[1]));
    expect([...themes]).toEqual(["holvane"]);
    for (const declaration of [
      "--color-base-100:#0e121a",
      "--color-primary:#7f8fff",
      "--color-error:#fa676e",
      "--radius-box:.75rem",
    ]) {
      expect(css).toContain(declaration);
    }
  });

  // The web view looks up every family of a list, for each size and weight,
  // before it draws a face (and all of them for Chinese text); a family
  // that no Linux system has only costs start-up time.
  it("names only font families that a Linux system can have", () => {
    const sheet = readdirSync(join(DIST_DIR, "assets")).find((f) => f.endsWith(".css"))!;
    const css = readFileSync(join(DIST_DIR, "assets", sheet), "utf8");
    const families = (name: string) =>
      (new RegExp(`--font-${name}:([^;}]+)`).exec(css)?.[1] ?? "").split(",").map((f) => f.trim().replace(/"/g, ""));
    const macOrWindows = [
      "-apple-system",
      "BlinkMacSystemFont",
      "Segoe UI",
      "Segoe UI Emoji",
      "Segoe UI Symbol",
      "Helvetica Neue",
      "Apple Color Emoji",
      "ui-monospace",
      "SFMono-Regular",
      "Menlo",
      "Monaco",
      "Consolas",
    ];
    for (const [list, generic] of [
      ["sans", "sans-serif"],
      ["mono", "monospace"],
    ]) {
      expect(families(list)).toContain(generic);
      expect(families(list).filter((family) => macOrWindows.includes(family))).toEqual([]);
    }
  });
});
