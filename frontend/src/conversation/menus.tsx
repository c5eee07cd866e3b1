// The message menu and the quick-reaction bar: popups at the pointer (or at the focused message),
// moved in with the arrow keys, closed by Escape (focus goes back to the message), by any choice
// and by a press outside.
import type { RefObject } from "preact";
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";

import { clampMenu, menuHeight, MENU_WIDTH, QUICK_REACTIONS } from "./model";

// A press outside `ref` closes, listened for from 10 ms after opening so the opening press itself
// does not count.
export function usePressOutside(ref: RefObject<HTMLElement>, close: () => void): void {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    const onPress = (e: Event) => {
      if (ref.current && e.target instanceof Node && !ref.current.contains(e.target)) latest.current();
    };
    const t = setTimeout(() => document.addEventListener("mousedown", onPress, true), 10);
    return () => {
      clearTimeout(t);
      document.removeEventListener("mousedown", onPress, true);
    };
  }, [ref]);
}

// Arrow keys move the focus among `selector` items inside `box`.
function moveFocus(box: HTMLElement, selector: string, e: KeyboardEvent, prev: string, next: string): boolean {
  const items = [...box.querySelectorAll<HTMLElement>(selector)];
  if (items.length === 0) return false;
  const at = items.indexOf(document.activeElement as HTMLElement);
  let to: number;
  if (e.key === next) to = at < 0 ? 0 : (at + 1) % items.length;
  else if (e.key === prev) to = at <= 0 ? items.length - 1 : at - 1;
  else if (e.key === "Home") to = 0;
  else if (e.key === "End") to = items.length - 1;
  else return false;
  e.preventDefault();
  items[to].focus();
  return true;
}

export type MenuAction = "reply" | "react" | "forward" | "pin" | "star" | "copy" | "delete";

const ITEMS: ReadonlyArray<{ action: MenuAction; icon: string; label: string; separatorBefore?: boolean }> = [
  { action: "reply", icon: "↩", label: "Reply" },
  { action: "react", icon: "☺", label: "React" },
  { action: "forward", icon: "↪", label: "Forward" },
  { action: "pin", icon: "📌", label: "Pin", separatorBefore: true },
  { action: "star", icon: "☆", label: "Star" },
  { action: "copy", icon: "📋", label: "Copy" },
  { action: "delete", icon: "🗑", label: "Delete", separatorBefore: true },
];

export const MENU_HEIGHT = menuHeight(ITEMS.length, ITEMS.filter((i) => i.separatorBefore).length);

export interface PopupProps {
  x: number;
  y: number;
  // `escaped`: closed by Escape or Tab, so the focus goes back to the message.
  onClose(escaped: boolean): void;
}

export function MessageMenu({ x, y, onClose, onAction }: PopupProps & { onAction(a: MenuAction): void }) {
  const ref = useRef<HTMLDivElement>(null);
  usePressOutside(ref, () => onClose(false));
  useLayoutEffect(() => {
    ref.current?.querySelector<HTMLElement>("[role=menuitem]")?.focus();
  }, []);
  const { left, top } = clampMenu(x, y, MENU_WIDTH, MENU_HEIGHT, window.innerWidth, window.innerHeight);
  return (
    <div
      ref={ref}
      class="conv-menu"
      role="menu"
      aria-label="Message actions"
      style={{ left: `${left}px`, top: `${top}px` }}
      onKeyDown={(e) => {
        if (e.key === "Escape" || e.key === "Tab") {
          e.preventDefault();
          e.stopPropagation();
          onClose(true);
          return;
        }
        if (ref.current) moveFocus(ref.current, "[role=menuitem]", e, "ArrowUp", "ArrowDown");
      }}
    >
      {ITEMS.map((item) => [
        item.separatorBefore ? <div key={`sep-${item.action}`} class="conv-menu-sep" role="separator" /> : null,
        <button
          key={item.action}
          type="button"
          role="menuitem"
          tabIndex={-1}
          class={`conv-menu-item${item.action === "delete" ? " destructive" : ""}`}
          onClick={() => onAction(item.action)}
        >
          <span class="conv-menu-icon" aria-hidden="true">
            {item.icon}
          </span>
          {item.label}
        </button>,
      ])}
    </div>
  );
}

export function QuickReactions({ x, y, onClose, onPick }: PopupProps & { onPick(emoji: string): void }) {
  const ref = useRef<HTMLDivElement>(null);
  usePressOutside(ref, () => onClose(false));
  useLayoutEffect(() => {
    ref.current?.querySelector<HTMLElement>("button")?.focus();
  }, []);
  const width = QUICK_REACTIONS.length * 40 + 8;
  const { left, top } = clampMenu(x, y, width, 48, window.innerWidth, window.innerHeight);
  return (
    <div
      ref={ref}
      class="conv-quick"
      role="toolbar"
      aria-label="Quick reactions"
      style={{ left: `${left}px`, top: `${top}px` }}
      onKeyDown={(e) => {
        if (e.key === "Escape" || e.key === "Tab") {
          e.preventDefault();
          e.stopPropagation();
          onClose(true);
          return;
        }
        if (ref.current) moveFocus(ref.current, "button", e, "ArrowLeft", "ArrowRight");
      }}
    >
      {QUICK_REACTIONS.map((emoji, i) => (
        <button key={emoji} type="button" tabIndex={i === 0 ? 0 : -1} aria-label={`React ${emoji}`} onClick={() => onPick(emoji)}>
          {emoji}
        </button>
      ))}
    </div>
  );
}
