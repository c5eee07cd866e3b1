// One message row. Rows are memoised on their message object (kept when a poll brings nothing new
// for it), so a poll redraws only the rows that changed.
import { Component } from "preact";

import { formatText, LinkCard, webAddresses } from "./format";
import type { Message } from "../records";
import { clockTime, hasAttachment, isPicture, reactionChipText, statusLabel } from "./model";
import { usePicture } from "./pictures";

export interface RowActions {
  open(url: string): void;
  openViewOnce(m: Message): void;
  toggleReaction(m: Message, emoji: string, mine: boolean): void;
  quickReactions(m: Message, x: number, y: number): void;
  menu(m: Message, x: number, y: number, fromKeyboard: boolean): void;
  rowKey(m: Message, e: KeyboardEvent): void;
  focusRow(m: Message): void;
}

function Picture({ path }: { path: string }) {
  const pic = usePicture(path);
  if (pic.state === "loading") return <div class="conv-pic-note">Loading...</div>;
  if (pic.state === "failed") return <div class="conv-pic-note">Image could not be loaded</div>;
  return <img class="conv-pic" src={pic.url} alt="" draggable={false} />;
}

function Attachment({ m, actions, tab }: { m: Message; actions: RowActions; tab: number }) {
  if (m.view_once && m.attachment_path !== undefined) {
    return (
      <button type="button" class="conv-view-once" tabIndex={tab} onClick={() => actions.openViewOnce(m)}>
        View once photo — tap to open
      </button>
    );
  }
  if (isPicture(m)) return <Picture path={m.attachment_path as string} />;
  return (
    <div class="conv-file">
      <span aria-hidden="true">📎</span> <span class="conv-file-name">{m.attachment_name || "file"}</span>
    </div>
  );
}

export interface RowProps {
  m: Message;
  active: boolean;
  highlighted: boolean;
  actions: RowActions;
}

function Row({ m, active, highlighted, actions }: RowProps) {
  const attached = hasAttachment(m);
  const showText = !(attached && m.text === m.attachment_name);
  const addresses = webAddresses(m.text);
  const reactions = Array.isArray(m.reactions) ? m.reactions : [];
  const tab = active ? 0 : -1;
  return (
    <article
      id={`msg-${m.id}`}
      class={`conv-row ${m.is_mine ? "mine" : "theirs"}${highlighted ? " highlighted" : ""}`}
      tabIndex={tab}
      onFocus={() => actions.focusRow(m)}
      onKeyDown={(e) => actions.rowKey(m, e)}
      onDblClick={(e) => actions.quickReactions(m, e.clientX, e.clientY)}
      onContextMenu={(e) => {
        e.preventDefault();
        actions.menu(m, e.clientX, e.clientY, false);
      }}
    >
      <div class="conv-bubble">
        {attached && <Attachment m={m} actions={actions} tab={tab} />}
        {m.reply_to_text !== undefined && <blockquote class="conv-quote">{m.reply_to_text}</blockquote>}
        {showText && m.text !== "" && <div class="conv-text">{formatText(m.text, actions.open, tab)}</div>}
        {addresses.map((a, i) => (
          <LinkCard key={i} address={a} open={actions.open} tab={tab} />
        ))}
        <div class="conv-meta">{m.is_mine ? statusLabel(m.status, m.timestamp) : clockTime(m.timestamp)}</div>
      </div>
      {reactions.length > 0 && (
        <div class="conv-chips">
          {reactions.map((r, i) => (
            <button
              key={i}
              type="button"
              class={`conv-chip${r.is_mine ? " mine" : ""}`}
              tabIndex={tab}
              aria-pressed={r.is_mine}
              onClick={() => actions.toggleReaction(m, r.emoji, r.is_mine)}
            >
              <span class="conv-chip-emoji">{reactionChipText(r.emoji)}</span>
              {r.count > 1 && <span class="conv-chip-count">{r.count}</span>}
            </button>
          ))}
        </div>
      )}
    </article>
  );
}

export class MessageRow extends Component<RowProps> {
  shouldComponentUpdate(next: RowProps): boolean {
    const p = this.props;
    return p.m !== next.m || p.active !== next.active || p.highlighted !== next.highlighted || p.actions !== next.actions;
  }
  render() {
    return <Row {...this.props} />;
  }
}
