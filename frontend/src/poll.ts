// Every screen that polls the core goes through here. Some commands hold a lock for a second or
// more (a PIN check runs Argon2id), so a poller never has more than one call in flight; the events
// that change what screens show make it poll at once instead of waiting for the next tick.
import { useEffect, useRef } from "preact/hooks";

import { listen } from "./listen";

export const REFRESH_EVENTS: readonly string[] = [
  "message-received",
  "messages-deleted",
  "message-reaction",
  "session-established",
];

export interface Poller {
  // Polls now, or right after the call in flight ends.
  now(): void;
  stop(): void;
}

// `run` is told whether its poller still runs, so a late answer is dropped after stop().
export type PollFn = (alive: () => boolean) => Promise<unknown> | unknown;

export function startPoller(run: PollFn, intervalMs: number, events: readonly string[] = REFRESH_EVENTS): Poller {
  let stopped = false;
  let inFlight = false;
  let again = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const unlisten: Array<() => void> = [];
  const alive = () => !stopped;

  const tick = (): void => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    if (stopped) return;
    if (inFlight) {
      again = true;
      return;
    }
    inFlight = true;
    Promise.resolve()
      .then(() => run(alive))
      .catch(() => undefined)
      .finally(() => {
        inFlight = false;
        if (stopped) return;
        if (again) {
          again = false;
          tick();
        } else {
          timer = setTimeout(tick, intervalMs);
        }
      });
  };

  for (const name of events) {
    listen(name, () => tick()).then(
      (off) => (stopped ? off() : unlisten.push(off)),
      () => undefined,
    );
  }
  tick();

  return {
    now: tick,
    stop() {
      stopped = true;
      if (timer !== undefined) clearTimeout(timer);
      for (const off of unlisten.splice(0)) off();
    },
  };
}

// Polls while the component is mounted and `deps` are unchanged; the latest `run` is always used.
export function usePoller(
  run: PollFn,
  intervalMs: number,
  deps: readonly unknown[],
  events: readonly string[] = REFRESH_EVENTS,
): void {
  const latest = useRef(run);
  latest.current = run;
  useEffect(() => {
    const poller = startPoller((alive) => latest.current(alive), intervalMs, events);
    return () => poller.stop();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
}
