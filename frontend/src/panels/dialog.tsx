// The page's one modal dialog: focus moves in on open, Tab stays inside (focus that strayed out
// comes back in), Escape closes, a click on the backdrop closes unless `keepOnOutside`, and on
// close the focus returns to whatever opened it. The conversation view's dialogs keep their own
// look: a head row with a close button.
import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";

import "./panels.css";

export interface DialogProps {
  title: ComponentChildren;
  onClose: () => void;
  keepOnOutside?: boolean;
  class?: string;
  children: ComponentChildren;
  // "conversation": the conversation view's look, with a close button beside the title.
  look?: "panel" | "conversation";
  // Focus this selector first instead of [data-autofocus] or the first focusable element.
  initialFocus?: string;
  // Closing through the backdrop, when something inside wants it first (a full-size picture).
  onBackdrop?: () => void;
}

let nextId = 1;

const focusable =
  'button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function useFocusTrap(onClose: () => void, initialFocus?: string) {
  const box = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  useLayoutEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const el = box.current;
    if (el && !el.contains(document.activeElement)) {
      const auto =
        (initialFocus ? el.querySelector<HTMLElement>(initialFocus) : null) ??
        el.querySelector<HTMLElement>("[data-autofocus]") ??
        el.querySelector<HTMLElement>(focusable) ??
        el;
      auto.focus();
    }
    const onKey = (e: KeyboardEvent) => {
      if (!el) return;
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        close.current();
      } else if (e.key === "Tab") {
        const items = Array.from(el.querySelectorAll<HTMLElement>(focusable)).filter((x) => x.offsetParent !== null);
        if (items.length === 0) {
          e.preventDefault();
          return;
        }
        const first = items[0];
        const last = items[items.length - 1];
        if (e.shiftKey && (document.activeElement === first || !el.contains(document.activeElement))) {
          e.preventDefault();
          last.focus();
        } else if (!e.shiftKey && (document.activeElement === last || !el.contains(document.activeElement))) {
          e.preventDefault();
          first.focus();
        }
      }
    };
    el?.addEventListener("keydown", onKey);
    return () => {
      el?.removeEventListener("keydown", onKey);
      if (opener && opener.isConnected) opener.focus();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return box;
}

export function Dialog({ title, onClose, keepOnOutside, class: cls, children, look = "panel", initialFocus, onBackdrop }: DialogProps) {
  const box = useFocusTrap(onClose, initialFocus);
  const conversation = look === "conversation";
  const id = useRef(`${conversation ? "conv-dialog" : "dlg"}-${nextId++}`).current;
  return (
    <div
      class={conversation ? "conv-backdrop" : "zolv-backdrop"}
      onMouseDown={(e) => {
        if (!keepOnOutside && e.target === e.currentTarget) (onBackdrop ?? onClose)();
      }}
    >
      <div
        ref={box}
        class={conversation ? `conv-dialog${cls ? ` ${cls}` : ""}` : `zolv-dialog ${cls ?? ""}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={id}
        tabIndex={-1}
      >
        {conversation ? (
          <div class="conv-dialog-head">
            <h2 id={id}>{title}</h2>
            <button type="button" class="conv-icon-button" aria-label="Close" title="Close" onClick={() => onClose()}>
              ✕
            </button>
          </div>
        ) : (
          <h2 id={id} class="zolv-dialog-title">
            {title}
          </h2>
        )}
        {children}
      </div>
    </div>
  );
}
