// The message list draws only the rows near the visible part (a conversation may hold thousands
// of messages and is asked for every second): rows are measured once drawn, the rest is held by
// two spacers sized from the measured or estimated heights.
import type { RefObject } from "preact";
import { useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";

import type { Message } from "../records";
import { MessageRow, type RowActions } from "./row";

// Height of a row not yet drawn, and the space below every row.
const ESTIMATE_PX = 72;
const GAP_PX = 8;
// Rows drawn beyond each edge of the visible part.
const OVERSCAN_PX = 800;

export type RevealMode = "center" | "nearest";

export interface ListControl {
  // Brings the message's row into the drawn part and into view, then focuses it.
  reveal(id: string, mode: RevealMode, highlight: boolean): void;
}

export interface ListProps {
  messages: readonly Message[];
  tabStop: string | null;
  highlight: string | null;
  actions: RowActions;
  control: RefObject<ListControl | null>;
  onHighlight(id: string): void;
}

// The first index whose row ends below `y`.
function firstBelow(offsets: Float64Array, n: number, y: number): number {
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

export function MessageList({ messages, tabStop, highlight, actions, control, onHighlight }: ListProps) {
  const box = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  // Rows not yet drawn are estimated at the mean of those measured (fewer passes to settle).
  const sum = useRef({ total: 0, count: 0 });
  const [view, setView] = useState({ top: 0, height: 600 });
  const [measured, remeasured] = useState(0);
  // Following the end: set when the number of messages changes, dropped when the user scrolls up.
  const stick = useRef(true);
  const shownOnce = useRef(false);
  const pending = useRef<{ id: string; mode: RevealMode; highlight: boolean } | null>(null);

  const n = messages.length;
  const offsets = useMemo(() => {
    const o = new Float64Array(n + 1);
    const estimate = sum.current.count > 0 ? sum.current.total / sum.current.count : ESTIMATE_PX;
    for (let i = 0; i < n; i++) o[i + 1] = o[i] + (heights.current.get(messages[i].id) ?? estimate);
    return o;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [messages, measured]);
  const total = offsets[n];
  const top = stick.current ? Math.max(0, total - view.height) : view.top;
  let first = firstBelow(offsets, n, top - OVERSCAN_PX);
  let last = firstBelow(offsets, n, top + view.height + OVERSCAN_PX);
  const target = pending.current ? messages.findIndex((m) => m.id === pending.current?.id) : -1;
  if (target >= 0) {
    first = Math.min(first, target);
    last = Math.max(last, target);
  }
  last = Math.min(last, n - 1);
  const shown = messages.slice(first, last + 1);
  const stop = tabStop !== null && shown.some((m) => m.id === tabStop) ? tabStop : (shown[shown.length - 1]?.id ?? null);

  control.current = {
    reveal(id, mode, hl) {
      const i = messages.findIndex((m) => m.id === id);
      const el = box.current;
      if (i < 0 || !el) return;
      stick.current = false;
      pending.current = { id, mode, highlight: hl };
      // Go near the row at once, so the rows around it are drawn while the last bit scrolls.
      const h = el.clientHeight;
      const rowTop = offsets[i];
      if (mode === "center") el.scrollTop = Math.max(0, rowTop - h / 2);
      else if (rowTop < el.scrollTop || offsets[i + 1] > el.scrollTop + h) el.scrollTop = Math.max(0, rowTop - h / 3);
      setView({ top: el.scrollTop, height: h });
      remeasured((x) => x + 1);
    },
  };

  const readView = () => {
    const el = box.current;
    if (!el) return;
    stick.current = el.scrollTop + el.clientHeight >= el.scrollHeight - 4;
    setView({ top: el.scrollTop, height: el.clientHeight });
  };

  // Measure the drawn rows; keep the first visible row in place when rows above it change height.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    let changed = false;
    let above = 0;
    const scrollTop = el.scrollTop;
    // The rows are the children between the two spacers, in order.
    const rows = el.children;
    for (let i = 0; i < shown.length; i++) {
      const row = rows[i + 1] as HTMLElement | undefined;
      if (!row || row.id !== `msg-${shown[i].id}`) continue;
      const h = row.offsetHeight + GAP_PX;
      const known = heights.current.get(shown[i].id);
      const before = offsets[first + i + 1] - offsets[first + i];
      if (known === undefined) {
        sum.current.total += h;
        sum.current.count++;
      } else {
        sum.current.total += h - known;
      }
      if (h !== known) heights.current.set(shown[i].id, h);
      if (h !== before) {
        changed = true;
        if (offsets[first + i + 1] <= scrollTop) above += h - before;
      }
    }
    if (stick.current) el.scrollTop = el.scrollHeight;
    else if (above !== 0) el.scrollTop = scrollTop + above;
    if (changed) {
      remeasured((x) => x + 1);
      return;
    }
    const p = pending.current;
    if (p) {
      const row = document.getElementById(`msg-${p.id}`);
      if (row) {
        pending.current = null;
        row.scrollIntoView({ block: p.mode, behavior: p.mode === "center" ? "smooth" : "auto" });
        row.focus({ preventScroll: true });
        if (p.highlight) onHighlight(p.id);
      }
    }
  });

  // The end of the list comes into view whenever the number of messages changes.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el || n === 0) return;
    stick.current = true;
    if (!shownOnce.current) {
      shownOnce.current = true;
      el.scrollTop = el.scrollHeight;
    } else {
      el.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
    }
    setView({ top: el.scrollTop, height: el.clientHeight });
  }, [n]);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const observer = new ResizeObserver(() => setView((v) => (v.height === el.clientHeight ? v : { top: el.scrollTop, height: el.clientHeight })));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  return (
    <div
      ref={box}
      class="conv-list"
      role="feed"
      aria-label="Messages"
      onScroll={readView}
    >
      {n === 0 && <p class="conv-empty">Send a message to start the conversation</p>}
      {n > 0 && <div class="conv-spacer" style={{ height: `${offsets[first]}px` }} />}
      {shown.map((m) => (
        <MessageRow key={m.id} m={m} active={m.id === stop} highlighted={m.id === highlight} actions={actions} />
      ))}
      {n > 0 && <div class="conv-spacer" style={{ height: `${total - offsets[last + 1]}px` }} />}
    </div>
  );
}
