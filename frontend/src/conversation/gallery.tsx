// The media gallery: the conversation's photos, files, links and received audio, each with "Jump"
// to its message.
import { useEffect, useState } from "preact/hooks";

import { getMessages } from "../commands";
import type { Message } from "../records";
import { Dialog } from "../panels/dialog";
import { webAddresses } from "./format";
import { hasAttachment, isPicture, shortDate } from "./model";
import { usePicture } from "./pictures";

type Tab = "Photos" | "Files" | "Links" | "Voice";
const TABS: readonly Tab[] = ["Photos", "Files", "Links", "Voice"];
const EMPTY: Record<Tab, string> = {
  Photos: "No photos in this conversation",
  Files: "No files in this conversation",
  Links: "No links in this conversation",
  Voice: "No voice messages in this conversation",
};

export interface GalleryContent {
  Photos: Message[];
  Files: Message[];
  Links: Array<{ address: string; m: Message }>;
  Voice: Message[];
}

export function galleryContent(messages: readonly Message[]): GalleryContent {
  const isAudio = (m: Message) => hasAttachment(m) && (m.attachment_mime ?? "").startsWith("audio/");
  return {
    Photos: messages.filter(isPicture),
    Voice: messages.filter(isAudio),
    Files: messages.filter((m) => hasAttachment(m) && !isPicture(m) && !isAudio(m)),
    Links: messages.flatMap((m) => webAddresses(m.text).map((address) => ({ address, m }))),
  };
}

function Thumb({ m, onOpen }: { m: Message; onOpen(url: string): void }) {
  const pic = usePicture(m.attachment_path);
  if (pic.state !== "ready") {
    return <div class="conv-thumb-note">{pic.state === "loading" ? "Loading..." : "Image could not be loaded"}</div>;
  }
  return (
    <button type="button" class="conv-thumb" aria-label={`Show ${m.attachment_name || "photo"} full size`} onClick={() => onOpen(pic.url)}>
      <img src={pic.url} alt="" draggable={false} />
    </button>
  );
}

export function Gallery({ conversationId, onClose, onJump }: { conversationId: string; onClose(): void; onJump(id: string): void }) {
  const [content, setContent] = useState<GalleryContent | null>(null);
  const [tab, setTab] = useState<Tab>("Photos");
  const [full, setFull] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    getMessages(conversationId).then(
      (list) => live && setContent(galleryContent(Array.isArray(list) ? list : [])),
      () => live && setContent(galleryContent([])),
    );
    return () => {
      live = false;
    };
  }, [conversationId]);

  const jump = (id: string) => {
    onClose();
    onJump(id);
  };
  const jumpButton = (id: string) => (
    <button type="button" class="conv-jump" onClick={() => jump(id)}>
      Jump
    </button>
  );

  let body;
  if (content === null) body = <p class="conv-gallery-empty">Loading...</p>;
  else if (content[tab].length === 0) body = <p class="conv-gallery-empty">{EMPTY[tab]}</p>;
  else if (tab === "Photos") {
    body = (
      <ul class="conv-gallery-photos">
        {content.Photos.map((m) => (
          <li key={m.id}>
            <Thumb m={m} onOpen={setFull} />
            {jumpButton(m.id)}
          </li>
        ))}
      </ul>
    );
  } else if (tab === "Links") {
    body = (
      <ul class="conv-gallery-list">
        {content.Links.map(({ address, m }, i) => (
          <li key={i}>
            <span aria-hidden="true">🔗</span>
            <span class="conv-gallery-name">{address}</span>
            <span class="conv-gallery-date">{shortDate(m.timestamp)}</span>
            {jumpButton(m.id)}
          </li>
        ))}
      </ul>
    );
  } else {
    const voice = tab === "Voice";
    body = (
      <ul class="conv-gallery-list">
        {content[tab].map((m) => (
          <li key={m.id}>
            <span aria-hidden="true">{voice ? "🎤" : "📄"}</span>
            <span class="conv-gallery-name">{voice ? "Voice message" : m.attachment_name || "file"}</span>
            <span class="conv-gallery-date">{shortDate(m.timestamp)}</span>
            {jumpButton(m.id)}
          </li>
        ))}
      </ul>
    );
  }

  return (
    <Dialog look="conversation" title="Media Gallery" class="conv-gallery" onClose={full !== null ? () => setFull(null) : onClose} onBackdrop={full !== null ? () => setFull(null) : onClose}>
      <div class="conv-tabs" role="tablist" aria-label="Media kinds">
        {TABS.map((t) => (
          <button key={t} type="button" role="tab" aria-selected={t === tab} onClick={() => setTab(t)}>
            {t} ({content ? content[t].length : 0})
          </button>
        ))}
      </div>
      <div class="conv-gallery-body" role="tabpanel" aria-label={tab}>
        {body}
      </div>
      {full !== null && (
        <div class="conv-full" onMouseDown={(e) => e.target === e.currentTarget && setFull(null)}>
          <img src={full} alt="Photo, full size" draggable={false} />
        </div>
      )}
    </Dialog>
  );
}
