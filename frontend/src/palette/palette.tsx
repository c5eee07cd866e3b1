// The command palette: an ARIA combobox over its listbox, fuzzy search over label, tag and
// category; the highlight returns to the first match whenever the query changes.
import Fuse from "fuse.js";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";

import { ENTRIES, type PaletteEntry } from "./entries";

import "./palette.css";

const fuse = new Fuse(ENTRIES as PaletteEntry[], { keys: ["label", "tag", "category"], threshold: 0.4 });

export function searchEntries(query: string): PaletteEntry[] {
  if (!query) return [...ENTRIES];
  return fuse.search(query).map((r) => r.item);
}

export interface PaletteProps {
  onClose: () => void;
  onRun: (id: string) => void;
}

export function Palette({ onClose, onRun }: PaletteProps) {
  const [query, setQuery] = useState("");
  const [active, setActive] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const results = useMemo(() => searchEntries(query), [query]);

  useLayoutEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    input.current?.focus();
    return () => {
      if (opener && opener.isConnected) opener.focus();
    };
  }, []);
  useEffect(() => {
    list.current?.querySelector(`[aria-selected="true"]`)?.scrollIntoView({ block: "nearest" });
  }, [active]);

  const run = (entry: PaletteEntry | undefined) => {
    if (!entry) return;
    onClose();
    onRun(entry.id);
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown") {
      e.preventDefault();
      if (results.length) setActive((a) => Math.min(a + 1, results.length - 1));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setActive((a) => Math.max(a - 1, 0));
    } else if (e.key === "Enter") {
      e.preventDefault();
      run(results[active]);
    } else if (e.key === "Tab") {
      e.preventDefault();
    }
  };

  return (
    <div class="palette-overlay">
      <div class="palette-backdrop" onMouseDown={onClose} />
      <div class="palette-box" role="dialog" aria-modal="true" aria-label="Command palette">
        <div class="palette-head">
          <span class="palette-label" aria-hidden="true">
            CMD
          </span>
          <input
            ref={input}
            class="palette-input"
            role="combobox"
            aria-label="Search actions"
            aria-expanded="true"
            aria-controls="palette-list"
            aria-autocomplete="list"
            aria-activedescendant={results[active] ? `palette-${results[active].id}` : undefined}
            placeholder="Search actions, contacts, files..."
            value={query}
            onInput={(e) => {
              setQuery(e.currentTarget.value);
              setActive(0);
            }}
            onKeyDown={onKey}
          />
        </div>
        <ul class="palette-list" id="palette-list" role="listbox" aria-label="Actions" ref={list}>
          {results.map((entry, i) => (
            <li
              key={entry.id}
              id={`palette-${entry.id}`}
              role="option"
              aria-selected={i === active}
              class={`palette-item${i === active ? " active" : ""}`}
              onMouseMove={() => setActive(i)}
              onClick={() => run(entry)}
            >
              <span class="palette-tag" aria-hidden="true">
                {entry.tag}
              </span>
              <span class="palette-text">{entry.label}</span>
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}

export interface ShortcutHandlers {
  isOpen: () => boolean;
  open: () => void;
  close: () => void;
  toggleFocus: () => void;
}

// Listens on the window in the capture phase, so no other handler sees these keys first.
export function installShortcuts(h: ShortcutHandlers): () => void {
  const onKey = (e: KeyboardEvent) => {
    const mod = e.ctrlKey || e.metaKey;
    const key = e.key.toLowerCase();
    if (mod && key === "k" && !e.shiftKey && !e.altKey) {
      e.preventDefault();
      e.stopPropagation();
      h.open();
    } else if (mod && e.shiftKey && !e.altKey && key === "f") {
      e.preventDefault();
      e.stopPropagation();
      h.toggleFocus();
    } else if (e.key === "Escape" && !mod && !e.shiftKey && !e.altKey && h.isOpen()) {
      e.preventDefault();
      e.stopPropagation();
      h.close();
    }
  };
  window.addEventListener("keydown", onKey, true);
  return () => window.removeEventListener("keydown", onKey, true);
}
