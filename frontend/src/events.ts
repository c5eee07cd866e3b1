// Events from the core, loaded on first use with import("./events.js"). The shell calls
// window.__zolvEvent(name, payloadJson) with both as arguments; an event that arrives before this
// module is loaded is lost (the screens poll for what they show).

export type EventHandler = (payload: unknown) => void;

declare global {
  interface Window {
    __zolvEvent?: (name: string, payload: string) => void;
  }
}

const listeners = new Map<string, Set<EventHandler>>();

function dispatch(name: string, payload: string): void {
  const set = listeners.get(name);
  if (!set || set.size === 0) return;
  let value: unknown;
  try {
    value = JSON.parse(payload);
  } catch {
    return;
  }
  for (const handler of [...set]) {
    try {
      handler(value);
    } catch (e) {
      console.error("[ZOLV] event listener failed:", e);
    }
  }
}

if (!window.__zolvEvent) {
  Object.defineProperty(window, "__zolvEvent", { value: dispatch, writable: false, configurable: false });
}

// Calls handler with each payload of the event `name` until the returned function is called.
export function listen(name: string, handler: EventHandler): () => void {
  const set = listeners.get(name) ?? new Set<EventHandler>();
  listeners.set(name, set);
  const own = (payload: unknown) => handler(payload);
  set.add(own);
  return () => {
    set.delete(own);
  };
}
