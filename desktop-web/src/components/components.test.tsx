import { renderToString } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { useDialog } from "./Dialog";
import { Avatar, initialOf } from "./widgets";

describe("useDialog", () => {
  it("throws outside a DialogProvider", () => {
    function Orphan() {
      useDialog();
      return null;
    }
    expect(() => renderToString(<Orphan />)).toThrow("useDialog must be used within a DialogProvider");
  });
});

describe("Avatar", () => {
  it.each([
    ["alice", "A"],
    ["李雷", "李"],
    ["", "?"],
    ["😀smile", "😀"],
  ])("shows the first character of %j as %j", (name, initial) => {
    expect(initialOf(name)).toBe(initial);
  });

  it("renders a name as text, never as markup", () => {
    const html = renderToString(<Avatar name="<img src=x onerror=alert(1)>" />);
    expect(html).not.toContain("<img");
    expect(html).toContain("&lt;");
  });
});
