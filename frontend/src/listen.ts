// Screens subscribe through here: the event module is fetched once, on the first subscription.
import type { EventHandler } from "./events";

let module: Promise<typeof import("./events")> | undefined;

export function listen(name: string, handler: EventHandler): Promise<() => void> {
  module ??= import("./events.js") as Promise<typeof import("./events")>;
  return module.then((m) => m.listen(name, handler));
}
