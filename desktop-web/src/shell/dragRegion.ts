// The title bar's drag region: pressing the primary button on it moves the
// window with the pointer, a double press toggles maximize. Presses on
// controls inside the region (buttons, inputs) are theirs.

import type { MouseEvent } from "react";
import { appWindow } from "./shell";

const INTERACTIVE = "button, a, input, select, textarea, [role='button']";

export function onDragRegionMouseDown(event: MouseEvent<HTMLElement>): void {
  if (event.button !== 0) return;
  const target = event.target as Element | null;
  if (target?.closest(INTERACTIVE)) return;
  event.preventDefault();
  const action = event.detail === 2 ? appWindow.toggleMaximize() : appWindow.startDragging();
  action.catch(() => {});
}
