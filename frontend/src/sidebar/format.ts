// Small text helpers shared by the sidebar and the panels.

// The badge letter of a name; a name without letters to show reads "?".
export function initial(name: string): string {
  const first = Array.from(name.trim())[0];
  return first === undefined ? "?" : first.toUpperCase();
}

export function isUnsavedPeer(name: string): boolean {
  return name.startsWith("Peer ");
}

function pad2(n: number): string {
  return String(n).padStart(2, "0");
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// Making a formatter costs far more than using one; a list of 1,000 rows formats on every poll.
let shortDate: Intl.DateTimeFormat | null = null;
let longDate: Intl.DateTimeFormat | null = null;

// A list time: today's as HH:MM, another day's as short month and day; nothing for 0.
export function listTime(ms: number, now: number = Date.now()): string {
  if (!ms) return "";
  const d = new Date(ms);
  if (sameDay(d, new Date(now))) return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
  shortDate ??= new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric" });
  return shortDate.format(d);
}

// Like listTime, with the year for other days (starred messages can be old).
export function longTime(ms: number, now: number = Date.now()): string {
  const d = new Date(ms);
  if (sameDay(d, new Date(now))) return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
  longDate ??= new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric", year: "numeric" });
  return longDate.format(d);
}

// A story's age: "just now" under a minute, then minutes, hours or days.
export function age(createdAt: number, now: number = Date.now()): string {
  const s = Math.max(0, Math.floor((now - createdAt) / 1000));
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86400)}d ago`;
}

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

export function randomHex(bytes: number): string {
  const b = new Uint8Array(bytes);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
}
