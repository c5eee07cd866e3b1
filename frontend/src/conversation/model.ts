// The small pure rules the conversation view draws with (labels, the menu's place, the schedule
// line), kept apart so tests can table them.
import type { Message, ReactionDisplay } from "../records";

export const QUICK_REACTIONS: readonly string[] = ["❤️", "👍", "😂", "😮", "😢", "🔥"];

export const TIMER_CHOICES: ReadonlyArray<{ label: string; seconds: number }> = [
  { label: "Off", seconds: 0 },
  { label: "5m", seconds: 300 },
  { label: "1h", seconds: 3600 },
  { label: "24h", seconds: 86400 },
  { label: "7d", seconds: 604800 },
  { label: "30d", seconds: 2592000 },
];

// A reaction chip shows at most this many code points of a peer's emoji text.
export const MAX_REACTION_CODE_POINTS = 8;

// The reply banner and the quote sent with a reply keep this many characters.
export const REPLY_QUOTE_CHARS = 100;

const two = (n: number) => String(n).padStart(2, "0");

// Local hours and minutes, two digits each.
export function clockTime(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

function timeAfterColon(status: string, fallback: number): string {
  const n = Number(status.slice(status.indexOf(":") + 1));
  return clockTime(Number.isFinite(n) && n > 0 ? n : fallback);
}

// The label under the user's own message.
export function statusLabel(status: string, timestamp: number): string {
  if (status.startsWith("read:")) return `Read ${timeAfterColon(status, timestamp)}`;
  if (status.startsWith("delivered:")) return `Delivered ${timeAfterColon(status, timestamp)}`;
  if (status === "read") return `Read ${clockTime(timestamp)}`;
  if (status === "delivered") return `Delivered ${clockTime(timestamp)}`;
  if (status === "failed") return "Failed — tap to retry";
  if (status === LOOPBACK_STATUS) return `Not sent — checked on this device ${clockTime(timestamp)}`;
  return `Sent ${clockTime(timestamp)}`;
}

// A text that went through the conversation's loopback session: encrypted and decrypted again on
// this device, never sent to anyone.
export const LOOPBACK_STATUS = "local";

// Core errors of a send that found no working session with the contact's peer.
const NOT_CONNECTED = ["Session not established", "No session for this peer", "Network not started"];

// The composer's error line: what went wrong and, when the contact is simply not connected, what
// to do about it.
export function sendErrorText(error: string): string {
  if (NOT_CONNECTED.some((e) => error === e || error.startsWith(`${e}:`))) {
    return `${error}. The contact is not connected: connect to the contact, then send again`;
  }
  return error;
}

export function reactionChipText(emoji: string): string {
  return [...emoji].slice(0, MAX_REACTION_CODE_POINTS).join("");
}

export function firstChars(text: string, n: number): string {
  return [...text].slice(0, n).join("");
}

export function pinnedLabel(count: number): string {
  return `${count} pinned message${count === 1 ? "" : "s"}`;
}

// The message menu: 160 px wide, 36 px per item, 9 px per separator, 8 px padding, and kept 8 px
// inside the window.
export const MENU_WIDTH = 160;
export const MENU_MARGIN = 8;

export function menuHeight(items: number, separators: number): number {
  return items * 36 + separators * 9 + 8;
}

export function clampMenu(
  x: number,
  y: number,
  width: number,
  height: number,
  windowWidth: number,
  windowHeight: number,
): { left: number; top: number } {
  const left = Math.max(MENU_MARGIN, Math.min(x, windowWidth - width - MENU_MARGIN));
  const top = Math.max(MENU_MARGIN, Math.min(y, windowHeight - height - MENU_MARGIN));
  return { left, top };
}

const WEEKDAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

// Short weekday, short month, day, hours and minutes, in local time.
export function shortMoment(ms: number): string {
  const d = new Date(ms);
  return `${WEEKDAYS[d.getDay()]}, ${MONTHS[d.getMonth()]} ${d.getDate()}, ${two(d.getHours())}:${two(d.getMinutes())}`;
}

// Short month, day and year, for the gallery.
export function shortDate(ms: number): string {
  const d = new Date(ms);
  return `${MONTHS[d.getMonth()]} ${d.getDate()}, ${d.getFullYear()}`;
}

// The schedule dialog's first values: today's date in UTC, the local time now.
export function scheduleDefaults(now: number): { date: string; time: string } {
  const d = new Date(now);
  return { date: d.toISOString().slice(0, 10), time: `${two(d.getHours())}:${two(d.getMinutes())}` };
}

// The date ("YYYY-MM-DD") and time ("HH:MM") read as local time; null when either is not valid.
export function scheduleMoment(date: string, time: string): number | null {
  const dm = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  const tm = /^(\d{2}):(\d{2})$/.exec(time);
  if (!dm || !tm) return null;
  const [y, mo, d] = [Number(dm[1]), Number(dm[2]), Number(dm[3])];
  const [h, mi] = [Number(tm[1]), Number(tm[2])];
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59) return null;
  const at = new Date(y, mo - 1, d, h, mi);
  if (at.getMonth() !== mo - 1 || at.getDate() !== d) return null;
  return at.getTime();
}

export type ScheduleCheck =
  | { ok: true; sendAtMs: number; line: string }
  | { ok: false; line: string };

// Scheduled texts are kept, not sent (no part of the core sends them): the line names the moment
// as a reminder, never as a promise to send.
export function scheduleCheck(text: string, date: string, time: string, now: number): ScheduleCheck {
  const at = scheduleMoment(date, time);
  if (at !== null && at <= now) return { ok: false, line: "Please select a future time" };
  if (at === null || text.trim() === "") return { ok: false, line: "Select date and time" };
  return { ok: true, sendAtMs: at, line: `Reminder for ${shortMoment(at)}` };
}

export const SCHEDULE_NOTE = "Saved as a reminder: it is not sent automatically";

export function timerHint(seconds: number): string {
  if (seconds <= 0) return "Set disappearing timer";
  return `Disappearing: ${TIMER_CHOICES.find((c) => c.seconds === seconds)?.label ?? "Off"}`;
}

// Minutes and two-digit seconds.
export function elapsed(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(s / 60)}:${two(s % 60)}`;
}

function sameReactions(a: ReactionDisplay[], b: ReactionDisplay[]): boolean {
  if (a === b) return true;
  if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    if (a[i].emoji !== b[i].emoji || a[i].count !== b[i].count || a[i].is_mine !== b[i].is_mine) return false;
  }
  return true;
}

export function sameMessage(a: Message, b: Message): boolean {
  return (
    a.id === b.id &&
    a.text === b.text &&
    a.timestamp === b.timestamp &&
    a.is_mine === b.is_mine &&
    a.status === b.status &&
    a.attachment_path === b.attachment_path &&
    a.attachment_name === b.attachment_name &&
    a.attachment_mime === b.attachment_mime &&
    a.reply_to_id === b.reply_to_id &&
    a.reply_to_text === b.reply_to_text &&
    a.forwarded === b.forwarded &&
    a.view_once === b.view_once &&
    sameReactions(a.reactions, b.reactions)
  );
}

// Keeps the objects of unchanged messages (so their rows are not drawn again) and answers the old
// list itself when nothing changed.
export function mergeMessages(old: readonly Message[], fresh: readonly Message[]): readonly Message[] {
  // Usual case: the same messages in the same places, perhaps with new ones at the end.
  const out: Message[] = new Array(fresh.length);
  let changed = old.length !== fresh.length;
  let i = 0;
  for (; i < fresh.length && i < old.length; i++) {
    if (old[i].id !== fresh[i].id) break;
    if (sameMessage(old[i], fresh[i])) out[i] = old[i];
    else {
      out[i] = fresh[i];
      changed = true;
    }
  }
  if (i < fresh.length) {
    const byId = new Map<string, Message>();
    for (let k = i; k < old.length; k++) byId.set(old[k].id, old[k]);
    for (; i < fresh.length; i++) {
      const before = byId.get(fresh[i].id);
      if (before && sameMessage(before, fresh[i])) {
        out[i] = before;
        if (old[i] !== before) changed = true;
      } else {
        out[i] = fresh[i];
        changed = true;
      }
    }
  }
  return changed ? out : old;
}

export function isPicture(m: Message): boolean {
  return m.attachment_path !== undefined && (m.attachment_mime ?? "").startsWith("image/");
}

export function hasAttachment(m: Message): boolean {
  return m.attachment_path !== undefined || m.attachment_name !== undefined || m.attachment_mime !== undefined;
}
