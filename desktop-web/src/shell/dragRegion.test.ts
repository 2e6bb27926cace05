import type { MouseEvent } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { onDragRegionMouseDown } from "./dragRegion";
import { FakeTransport } from "./fakeTransport";
import { connectShell } from "./shell";

let shell: FakeTransport;
beforeEach(() => connectShell((shell = new FakeTransport())));
afterEach(() => connectShell(null));

function press(button: number, detail: number, onControl = false) {
  const target = { closest: (selector: string) => (onControl && selector.includes("button") ? {} : null) };
  onDragRegionMouseDown({ button, detail, target, preventDefault: () => {} } as unknown as MouseEvent<HTMLElement>);
}

describe("drag region", () => {
  it.each([
    ["a primary press drags the window", 0, 1, false, ["window.start_dragging"]],
    ["a double press toggles maximize", 0, 2, false, ["window.toggle_maximize"]],
    ["a secondary press does nothing", 2, 1, false, []],
    ["a press on a control inside the region is the control's", 0, 1, true, []],
  ])("%s", (_name, button, detail, onControl, commands) => {
    press(button, detail, onControl);
    expect(shell.calls.map((call) => call.command)).toEqual(commands);
  });
});
