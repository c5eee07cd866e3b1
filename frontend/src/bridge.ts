// The page's only way to the core: each call is posted as JSON text {id, cmd, args} to the
// window's "zolv" message handler; the answer, JSON text {id, ok} or {id, err}, comes back as a
// "zolv-answer" event on the window with the text as its detail, and is matched to the call by
// its id. A rejected call carries the core's text as a plain string, so screens can show it as it
// is.

export type CommandArgs = Record<string, unknown>;

export interface FileFilter {
  name: string;
  extensions: string[];
}

interface MessageHandler {
  postMessage(message: string): unknown;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { zolv?: MessageHandler } };
  }
}

// Ids start at a random point: answers to calls of a page loaded before this one may still
// arrive, and must match no call of this one.
let nextId = 1 + Math.floor(Math.random() * 2 ** 40);
const waiting = new Map<number, (reply: string) => void>();

const ANSWER_HEAD = /^\{"id":(\d+),/;

window.addEventListener("zolv-answer", (e) => {
  const text = (e as CustomEvent<unknown>).detail;
  if (typeof text !== "string") return;
  const m = ANSWER_HEAD.exec(text);
  if (!m) return;
  const id = Number(m[1]);
  const settle = waiting.get(id);
  if (!settle) return;
  waiting.delete(id);
  settle(text);
});

function reason(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

function send(cmd: string, args: CommandArgs): Promise<{ id: number; reply: string }> {
  const handler = window.webkit?.messageHandlers?.zolv;
  if (!handler) return Promise.reject("Bridge not available");
  const id = nextId++;
  let message: string;
  try {
    message = JSON.stringify({ id, cmd, args });
  } catch (e) {
    return Promise.reject(reason(e));
  }
  return new Promise((resolve, reject) => {
    const fail = (e: unknown) => {
      if (waiting.delete(id)) reject(reason(e));
    };
    waiting.set(id, (reply) => resolve({ id, reply }));
    try {
      // What posting returns is no answer; only a refusal to take the message counts.
      const posted = handler.postMessage(message);
      if (posted instanceof Promise) posted.catch(fail);
    } catch (e) {
      fail(e);
    }
  });
}

function answerOf<T>(id: number, reply: string): T {
  const answer = JSON.parse(reply);
  if (answer === null || typeof answer !== "object" || answer.id !== id) {
    throw "Invalid reply from the core";
  }
  if ("err" in answer) throw String(answer.err);
  return answer.ok as T;
}

export function invoke<T = unknown>(cmd: string, args: CommandArgs = {}): Promise<T> {
  return send(cmd, args).then(({ id, reply }) => answerOf<T>(id, reply));
}

// What a repeated call answered last time, as the reply's text after its id.
export interface LastReply {
  body: string | null;
}

// A polled answer: the same text as last time, a new answer, or (for a list) only the elements
// after the ones of last time, which are then the same as before.
export type Polled<T> = { kind: "same" } | { kind: "new"; value: T } | { kind: "more"; items: T };

// For polls: a long conversation's answer takes longer to parse than to compare, so the text is
// compared with the last successful one first, and a list that only grew has only its new
// elements parsed. The same prefix parsed the same way, so the elements in it are unchanged.
export function invokePolled<T = unknown>(cmd: string, args: CommandArgs, last: LastReply): Promise<Polled<T>> {
  return send(cmd, args).then(({ id, reply }): Polled<T> => {
    const head = `{"id":${id},`;
    if (!reply.startsWith(head)) return { kind: "new", value: answerOf<T>(id, reply) };
    const body = reply.slice(head.length);
    const before = last.body;
    if (body === before) return { kind: "same" };
    if (before !== null && before.startsWith('"ok":[') && before.endsWith("]}") && before.length > 8) {
      const kept = before.length - 2;
      if (body.length > kept && body.charCodeAt(kept) === 0x2c && body.slice(0, kept) === before.slice(0, kept)) {
        const items = JSON.parse("[" + body.slice(kept + 1, -1)) as T;
        last.body = body;
        return { kind: "more", items };
      }
    }
    const value = answerOf<T>(id, reply);
    last.body = body;
    return { kind: "new", value };
  });
}

// Opens an http, https or mailto link in the user's browser or mail program.
export function openLink(url: string): Promise<void> {
  return invoke<null>("plugin:shell|open", { url }).then(() => undefined);
}

// Asks the user for one file; null when the dialog was dismissed.
export function pickFile(filters: FileFilter[] = []): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|open", { filters, multiple: false });
}
