// The view-once viewer: the picture once, straight from the core (never from the picture cache),
// then the core retires the message when the viewer closes.
import { useEffect, useRef, useState } from "preact/hooks";

import { markViewOnceViewed } from "../commands";
import type { Message } from "../records";
import { elapsed } from "./model";
import { usePicture } from "./pictures";

export function ViewOnceViewer({ message, onClosed }: { message: Message; onClosed(): void }) {
  const pic = usePicture(message.attachment_path, false);
  const [opened] = useState(() => Date.now());
  const [now, setNow] = useState(opened);
  const box = useRef<HTMLDivElement>(null);
  const closing = useRef(false);

  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 1000);
    box.current?.querySelector<HTMLElement>("button")?.focus();
    return () => clearInterval(t);
  }, []);

  const close = () => {
    if (closing.current) return;
    closing.current = true;
    markViewOnceViewed(message.id)
      .catch((e: unknown) => console.error("Failed to mark view-once as viewed:", e))
      .finally(onClosed);
  };

  return (
    <div
      ref={box}
      class="conv-viewonce"
      role="dialog"
      aria-modal="true"
      aria-label="View once photo"
      onContextMenu={(e) => e.preventDefault()}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          close();
        } else if (e.key === "Tab") {
          // Only the two close buttons take the focus here.
          const buttons = [...(box.current?.querySelectorAll<HTMLElement>("button") ?? [])];
          const at = buttons.indexOf(document.activeElement as HTMLElement);
          e.preventDefault();
          buttons[(at + (e.shiftKey ? buttons.length - 1 : 1)) % buttons.length]?.focus();
        }
      }}
    >
      <button type="button" class="conv-viewonce-x conv-icon-button" aria-label="Close" title="Close" onClick={close}>
        ✕
      </button>
      <p class="conv-viewonce-title">This media can only be viewed once</p>
      <p class="conv-viewonce-note">This picture is deleted from this device when you close it</p>
      {pic.state === "ready" ? (
        <img class="conv-viewonce-pic" src={pic.url} alt="View once photo" draggable={false} />
      ) : pic.state === "failed" ? (
        <p>Image could not be loaded</p>
      ) : (
        <p>Loading...</p>
      )}
      <p class="conv-viewonce-time" aria-label="Time since opening">
        {elapsed(now - opened)}
      </p>
      <button type="button" class="conv-primary" onClick={close}>
        Close
      </button>
    </div>
  );
}
