// A small menu at the pointer, kept inside the window. It only asks its owner
// to stop drawing it (onClose); the owner decides.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { MENU_EDGE_MARGIN } from "../constants";
import { joinClasses } from "../lib/classes";
import { clampMenuPosition } from "../lib/menuPosition";
import { useLatest } from "../lib/useLatest";
import { useEscape } from "./modalLayers";

export interface ContextMenuItem {
  label: string;
  onSelect: () => void;
  danger?: boolean;
  disabled?: boolean;
}

/** A menu its owner has opened: where, and with which items. */
export interface OpenMenu {
  x: number;
  y: number;
  items: ContextMenuItem[];
}

export interface ContextMenuProps {
  x: number;
  y: number;
  items: ContextMenuItem[];
  onClose: () => void;
}

export function ContextMenu({ x, y, items, onClose }: ContextMenuProps) {
  const menu = useRef<HTMLUListElement>(null);
  const [position, setPosition] = useState({ left: x, top: y });
  const close = useLatest(onClose);

  // Measured after layout and moved before the first paint, so the menu is
  // never seen hanging over the edge.
  useLayoutEffect(() => {
    const element = menu.current;
    if (!element) return;
    const { width, height } = element.getBoundingClientRect();
    setPosition(clampMenuPosition(x, y, width, height, window.innerWidth, window.innerHeight, MENU_EDGE_MARGIN));
  }, [x, y]);

  // Escape closes the menu alone, also when it was opened inside a dialog.
  useEscape(onClose);

  useEffect(() => {
    const closeMenu = () => close.current();
    window.addEventListener("resize", closeMenu);
    // Scrolls do not bubble; the capture phase sees those of every region.
    window.addEventListener("scroll", closeMenu, true);
    return () => {
      window.removeEventListener("resize", closeMenu);
      window.removeEventListener("scroll", closeMenu, true);
    };
  }, [close]);

  return (
    <div
      className="fixed inset-0 z-50"
      onMouseDown={(event) => {
        if (!menu.current?.contains(event.target as Node)) onClose();
      }}
      onContextMenu={(event) => {
        event.preventDefault();
        onClose();
      }}
    >
      <ul
        ref={menu}
        role="menu"
        className="menu menu-sm fixed w-48 rounded-box border border-base-300 bg-base-100 p-2 shadow-lg"
        style={{ left: position.left, top: position.top }}
      >
        {items.map((item, index) => (
          <li key={index} className={item.disabled ? "menu-disabled" : undefined}>
            <button
              type="button"
              role="menuitem"
              className={joinClasses(item.danger && "text-error")}
              disabled={item.disabled}
              onClick={() => {
                item.onSelect();
                onClose();
              }}
            >
              {item.label}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}
