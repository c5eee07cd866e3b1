// A modal dialog over the window: focus moves into it and stays there, Escape and a click on the
// backdrop close it, and the focus goes back to where it was.
import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";

let nextId = 0;

const FOCUSABLE = "button:not([disabled]), input:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex='-1'])";

export interface DialogProps {
  title: string;
  class?: string;
  onClose(): void;
  children: ComponentChildren;
  // Focus this selector first instead of the first focusable element.
  initialFocus?: string;
  // Closing through the backdrop, when something inside wants it first (a full-size picture).
  onBackdrop?: () => void;
}

export function Dialog({ title, class: extra, onClose, children, initialFocus, onBackdrop }: DialogProps) {
  const ref = useRef<HTMLDivElement>(null);
  const titleId = useRef(`conv-dialog-${++nextId}`).current;
  const latestClose = useRef(onClose);
  latestClose.current = onClose;

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const box = ref.current;
    const first = (initialFocus && box?.querySelector<HTMLElement>(initialFocus)) || box?.querySelector<HTMLElement>(FOCUSABLE);
    (first ?? box)?.focus();
    return () => {
      if (before && before.isConnected) before.focus();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      latestClose.current();
      return;
    }
    if (e.key !== "Tab" || !ref.current) return;
    const items = [...ref.current.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.offsetParent !== null);
    if (items.length === 0) return;
    const at = items.indexOf(document.activeElement as HTMLElement);
    if (e.shiftKey && at <= 0) {
      e.preventDefault();
      items[items.length - 1].focus();
    } else if (!e.shiftKey && at === items.length - 1) {
      e.preventDefault();
      items[0].focus();
    }
  };

  return (
    <div
      class="conv-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) (onBackdrop ?? onClose)();
      }}
    >
      <div
        ref={ref}
        class={`conv-dialog${extra ? ` ${extra}` : ""}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        <div class="conv-dialog-head">
          <h2 id={titleId}>{title}</h2>
          <button type="button" class="conv-icon-button" aria-label="Close" title="Close" onClick={() => onClose()}>
            ✕
          </button>
        </div>
        {children}
      </div>
    </div>
  );
}
