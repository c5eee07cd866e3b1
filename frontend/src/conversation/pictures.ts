// The page-wide picture cache: attachment path → the data URL the core made of it, so each picture
// is fetched once per page load. Dropped with the rest of the page state.
import { useEffect, useState } from "preact/hooks";

import { readFileAsDataUrl } from "../commands";
import { onPageReset } from "../page-state";

const cache = new Map<string, Promise<string>>();
let generation = 0;

onPageReset(() => {
  cache.clear();
  generation++;
});

// Only paths the core gave as a message's attachment_path come here.
export function cachedPicture(path: string): Promise<string> {
  let p = cache.get(path);
  if (!p) {
    p = readFileAsDataUrl(path);
    cache.set(path, p);
    const mine = generation;
    // A failure is not kept: the next showing asks again.
    p.catch(() => {
      if (mine === generation && cache.get(path) === p) cache.delete(path);
    });
  }
  return p;
}

export type PictureState = { state: "loading" } | { state: "ready"; url: string } | { state: "failed" };

// Data URLs only ever go into an <img>; the state follows the path.
export function usePicture(path: string | undefined, cached = true): PictureState {
  const [s, set] = useState<PictureState>({ state: "loading" });
  useEffect(() => {
    if (path === undefined) return;
    let live = true;
    set({ state: "loading" });
    const p = cached ? cachedPicture(path) : readFileAsDataUrl(path);
    p.then(
      (url) => live && set(typeof url === "string" && url.startsWith("data:") ? { state: "ready", url } : { state: "failed" }),
      () => live && set({ state: "failed" }),
    );
    return () => {
      live = false;
    };
  }, [path, cached]);
  return s;
}
