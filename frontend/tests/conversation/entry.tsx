// Test-only entry: mounts the conversation view beside stand-ins for the sidebar (280 px) and the
// crypto panel (300 px), and exposes the view's pure rules to the tests. Never part of the page.
import { options, render } from "preact";

import { resetPageState } from "../../src/page-state";
import { cardHost, formatText, linkTarget, segments, webAddresses } from "../../src/conversation/format";
import { EMOJI_CATEGORIES, emojisFor } from "../../src/conversation/emoji";
import * as model from "../../src/conversation/model";
import { ConversationView, NoConversation } from "../../src/conversation/view";
import { ToastRegion } from "../../src/toast";

type Tree = string | [string, Record<string, string>, ...Tree[]];

function tree(node: Node): Tree {
  if (node.nodeType === Node.TEXT_NODE) return node.textContent ?? "";
  const el = node as Element;
  const attrs: Record<string, string> = {};
  for (const a of el.getAttributeNames()) if (a !== "class" && a !== "tabindex" && a !== "role") attrs[a] = el.getAttribute(a) ?? "";
  return [el.tagName.toLowerCase(), attrs, ...[...el.childNodes].map(tree)];
}

// Effects run after a message-channel turn instead of an animation frame, so they still run while
// a test holds page time still (page.clock fakes frames and timers, not message channels).
(options as { requestAnimationFrame?: (cb: () => void) => void }).requestAnimationFrame = (cb) => {
  const channel = new MessageChannel();
  channel.port1.onmessage = () => cb();
  channel.port2.postMessage(0);
};

const root = document.getElementById("root") as HTMLElement;
const opened: string[] = [];

const api = {
  mount(conversationId: string | null, opts: { panels?: boolean; focusMode?: boolean } = {}) {
    const panels = opts.panels ?? false;
    render(
      <div class="test-main" style={{ display: "flex", height: "100%", width: "100%" }}>
        {panels && <nav style={{ width: "280px", flex: "0 0 280px" }} aria-label="Sidebar stand-in" />}
        {conversationId === null ? (
          <NoConversation />
        ) : (
          <ConversationView conversationId={conversationId} focusMode={opts.focusMode} />
        )}
        {panels && <aside style={{ width: "300px", flex: "0 0 300px" }} aria-label="Crypto panel stand-in" />}
        <ToastRegion />
      </div>,
      root,
    );
  },
  unmount() {
    render(null, root);
  },
  resetPageState,
  fmt(text: string): Tree[] {
    const box = document.createElement("div");
    render(<>{formatText(text, (url) => opened.push(url))}</>, box);
    return [...box.childNodes].map(tree);
  },
  segments,
  linkTarget,
  webAddresses,
  cardHost,
  emojisFor,
  emojiCounts: () => EMOJI_CATEGORIES.map((c) => [c.name, c.tab, c.emojis.length]),
  model,
};

declare global {
  interface Window {
    __conv: typeof api;
  }
}
window.__conv = api;
