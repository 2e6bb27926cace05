import { MENU_EDGE_MARGIN } from "../constants";

/** Where a menu of the given size opened at (x, y) goes so that it stays `margin` inside the viewport. */
export function clampMenuPosition(
  x: number,
  y: number,
  width: number,
  height: number,
  viewportWidth: number,
  viewportHeight: number,
  margin: number = MENU_EDGE_MARGIN,
): { left: number; top: number } {
  let left = x;
  let top = y;
  if (x + width + margin > viewportWidth) left = Math.max(margin, viewportWidth - width - margin);
  if (y + height + margin > viewportHeight) top = Math.max(margin, viewportHeight - height - margin);
  return { left: Math.max(margin, left), top: Math.max(margin, top) };
}
