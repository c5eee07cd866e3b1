// Message text formatting. Peer text is only ever text: the formatter splits it into segments and
// builds elements from them, so no character of a message can become markup, and a link target
// leaves the page only through the core's shell-open (which checks the address again).
import type { ComponentChildren, VNode } from "preact";

export type Segment =
  | { kind: "text"; text: string }
  | { kind: "code" | "bold" | "italic" | "strike"; text: string }
  | { kind: "link"; label: string; target: string | null }
  | { kind: "block"; text: string };

type MarkKind = "code" | "bold" | "italic" | "strike" | "link";

// In tie order: on an equal start the earlier kind is taken. Each inner part holds none of its own
// mark's characters and is at least one character long.
const MARKS: ReadonlyArray<[MarkKind, RegExp]> = [
  ["code", /`([^`]+)`/g],
  ["bold", /\*\*([^*]+)\*\*/g],
  ["italic", /\*([^*]+)\*/g],
  ["strike", /~~([^~]+)~~/g],
  ["link", /\[([^\]]+)\]\(([^)]+)\)/g],
];

const ALLOWED_TARGET = /^(https?:\/\/|mailto:)/i;
const WEB = /^https?:\/\//i;

// A web address parsed the browser's way and written back in that plain form, so whatever reads
// it next finds the host shown here (a backslash, an uppercase or non-ASCII host, a user part...).
// Null when it has no host.
function webTarget(raw: string): string | null {
  try {
    const url = new URL(raw);
    return url.hostname === "" ? null : url.href;
  } catch {
    return null;
  }
}

// The target a link may open: trimmed, and only with http, https or mailto; a web address in the
// form it will be opened in.
export function linkTarget(raw: string): string | null {
  const t = raw.trim();
  if (!ALLOWED_TARGET.test(t)) return null;
  return WEB.test(t) ? webTarget(t) : t;
}

// Where a link leads, as shown beside a label that is not its address: the host of a web address,
// the address of a mail link (without a query or fragment, which are never passed on).
export function targetHost(target: string): string {
  if (!WEB.test(target)) return target.slice(target.indexOf(":") + 1).split(/[?#]/)[0];
  return new URL(target).hostname;
}

interface Found {
  start: number;
  end: number;
  order: number;
  seg: Segment;
}

export function inlineSegments(piece: string): Segment[] {
  const found: Found[] = [];
  MARKS.forEach(([kind, re], order) => {
    re.lastIndex = 0;
    for (let m = re.exec(piece); m !== null; m = re.exec(piece)) {
      const seg: Segment =
        kind === "link" ? { kind, label: m[1], target: linkTarget(m[2]) } : { kind, text: m[1] };
      found.push({ start: m.index, end: m.index + m[0].length, order, seg });
    }
  });
  found.sort((a, b) => a.start - b.start || a.order - b.order);
  const out: Segment[] = [];
  let at = 0;
  for (const f of found) {
    if (f.start < at) continue; // begins inside a mark already taken
    if (f.start > at) out.push({ kind: "text", text: piece.slice(at, f.start) });
    out.push(f.seg);
    at = f.end;
  }
  if (at < piece.length) out.push({ kind: "text", text: piece.slice(at) });
  return out;
}

export function segments(text: string): Segment[] {
  if (!text.includes("```")) return inlineSegments(text);
  const out: Segment[] = [];
  text.split("```").forEach((piece, i) => {
    if (i % 2 === 1) out.push({ kind: "block", text: piece.replace(/^\r?\n/, "") });
    else out.push(...inlineSegments(piece));
  });
  return out;
}

// Whether a link's label is its own address, written as it will be opened (or, for a mail link,
// the bare address).
function labelIsTarget(label: string, target: string): boolean {
  const l = label.trim();
  if (l === target) return true;
  if (WEB.test(target)) return WEB.test(l) && webTarget(l) === target;
  return l === targetHost(target);
}

function element(seg: Segment, key: number, open: (url: string) => void, tab: number): ComponentChildren {
  switch (seg.kind) {
    case "text":
      return seg.text;
    case "code":
      return <code key={key}>{seg.text}</code>;
    case "bold":
      return <strong key={key}>{seg.text}</strong>;
    case "italic":
      return <em key={key}>{seg.text}</em>;
    case "strike":
      return <s key={key}>{seg.text}</s>;
    case "block":
      return (
        <pre key={key} class="conv-code-block">
          <code>{seg.text}</code>
        </pre>
      );
    case "link": {
      const target = seg.target;
      if (target === null) return seg.label;
      // No href: nothing the page does can navigate; the core opens the address.
      const go = (e: Event) => {
        e.preventDefault();
        open(target);
      };
      // A label that is not the address itself could name any place: where the link really
      // leads is part of what is clicked.
      const disguised = !labelIsTarget(seg.label, target);
      return (
        <a
          key={key}
          class="conv-link"
          role="link"
          tabIndex={tab}
          title={target}
          onClick={go}
          onKeyDown={(e) => e.key === "Enter" && go(e)}
        >
          {seg.label}
          {disguised && <span class="conv-link-host">{` (${targetHost(target)})`}</span>}
        </a>
      );
    }
  }
}

// The formatted text as elements and text nodes. `tab`: the links' tab index (the list keeps one
// tab stop, so only the active message's links take the focus).
export function formatText(text: string, open: (url: string) => void, tab = 0): ComponentChildren[] {
  return segments(text).map((seg, i) => element(seg, i, open, tab));
}

const CLOSING: Record<string, string> = { ")": "(", "]": "[", "}": "{", ">": "<" };

// A run of text from http:// up to a blank, without the punctuation that ends the sentence
// around it: trailing stops and quotes, and closing brackets that close nothing inside it.
function trimRun(run: string): string {
  let a = run;
  for (;;) {
    const last = a[a.length - 1];
    const opening = CLOSING[last];
    const unbalanced = opening !== undefined && a.split(last).length > a.split(opening).length;
    if (!(".,;:!?'\"".includes(last) || unbalanced)) return a;
    a = a.slice(0, -1);
  }
}

// Link cards, in the order of the text: the target of each web link, and each web address
// written out in the rest of the text (never one inside a link's label, which only names it).
// Each in the form it will be opened in; a run that has no host makes no card.
export function webAddresses(text: string): string[] {
  const out: string[] = [];
  for (const seg of segments(text)) {
    if (seg.kind === "link") {
      if (seg.target !== null && WEB.test(seg.target)) out.push(seg.target);
      continue;
    }
    for (const run of seg.text.match(/https?:\/\/\S+/g) ?? []) {
      const target = webTarget(trimRun(run));
      if (target !== null) out.push(target);
    }
  }
  return out;
}

// The host name of an address; when it cannot be parsed, the address up to the first "/" after
// the scheme.
export function cardHost(address: string): string {
  try {
    const host = new URL(address).hostname;
    if (host !== "") return host;
  } catch {
    // fall through to the plain cut
  }
  const rest = address.slice(address.indexOf("://") + 3);
  const slash = rest.indexOf("/");
  return slash < 0 ? rest : rest.slice(0, slash);
}

export function LinkCard({ address, open, tab = 0 }: { address: string; open: (url: string) => void; tab?: number }): VNode {
  const host = cardHost(address);
  const go = (e: Event) => {
    e.preventDefault();
    open(address);
  };
  return (
    <a
      class="conv-card"
      role="link"
      tabIndex={tab}
      title={address}
      onClick={go}
      onKeyDown={(e) => e.key === "Enter" && go(e)}
    >
      <span class="conv-card-letter" aria-hidden="true">
        {[...host][0]?.toUpperCase() ?? "?"}
      </span>
      <span class="conv-card-body">
        <span class="conv-card-host">{host}</span>
        <span class="conv-card-url">{address}</span>
      </span>
      <span class="conv-card-go" aria-hidden="true">
        ↗
      </span>
    </a>
  );
}
