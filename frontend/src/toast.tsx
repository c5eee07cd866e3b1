// One toast at a time, bottom centre, for 3 seconds; a newer text replaces the older one at once.
// showToast works from anywhere (event handlers, pollers); the region lives in the root.
import { useEffect, useState } from "preact/hooks";

export const TOAST_MS = 3000;

type Listener = (text: string | null) => void;
const listeners = new Set<Listener>();
let current: string | null = null;
let timer: ReturnType<typeof setTimeout> | undefined;

function publish(text: string | null): void {
  current = text;
  for (const l of [...listeners]) l(text);
}

export function showToast(text: string): void {
  if (timer !== undefined) clearTimeout(timer);
  publish(text);
  timer = setTimeout(() => {
    timer = undefined;
    publish(null);
  }, TOAST_MS);
}

export function clearToast(): void {
  if (timer !== undefined) clearTimeout(timer);
  timer = undefined;
  publish(null);
}

export function useToast(): (text: string) => void {
  return showToast;
}

// The live region is always in the page so screen readers announce each new text.
export function ToastRegion() {
  const [text, setText] = useState<string | null>(current);
  useEffect(() => {
    listeners.add(setText);
    setText(current);
    return () => {
      listeners.delete(setText);
    };
  }, []);
  return (
    <div class="toast-region" role="status" aria-live="polite">
      {text !== null && <div class="toast">{text}</div>}
    </div>
  );
}
