// The page's only way to the core: each call is posted as JSON text {id, cmd, args} to the
// window's "zolv" message handler, whose reply is JSON text {id, ok} or {id, err}. A rejected call
// carries the core's text as a plain string, so screens can show it as it is.

export type CommandArgs = Record<string, unknown>;

export interface FileFilter {
  name: string;
  extensions: string[];
}

interface MessageHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { zolv?: MessageHandler } };
  }
}

let nextId = 1;

function reason(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

export function invoke<T = unknown>(cmd: string, args: CommandArgs = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.zolv;
  if (!handler) return Promise.reject("Bridge not available");
  const id = nextId++;
  let message: string;
  try {
    message = JSON.stringify({ id, cmd, args });
  } catch (e) {
    return Promise.reject(reason(e));
  }
  return handler.postMessage(message).then(
    (reply) => {
      const answer = typeof reply === "string" ? JSON.parse(reply) : reply;
      if (answer === null || typeof answer !== "object" || answer.id !== id) {
        throw "Invalid reply from the core";
      }
      if ("err" in answer) throw String(answer.err);
      return answer.ok as T;
    },
    (e: unknown) => {
      throw reason(e);
    },
  );
}

// Opens an http, https or mailto link in the user's browser or mail program.
export function openLink(url: string): Promise<void> {
  return invoke<null>("plugin:shell|open", { url }).then(() => undefined);
}

// Asks the user for one file; null when the dialog was dismissed.
export function pickFile(filters: FileFilter[] = []): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|open", { filters, multiple: false });
}
