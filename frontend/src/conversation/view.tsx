// The selected conversation as drawn: header, pinned bar, messages, composer, menus and dialogs;
// its data and the commands on it come from the hooks in data.ts. Peer text is only ever text;
// links leave only through the core's shell-open.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";

import { openLink } from "../bridge";
import type { Message } from "../records";
import { Composer, type ReplyTarget } from "./composer";
import "./conversation.css";
import { useDisappearingTimer, useForwardTargets, useMessageCommands, useMessages, usePinned } from "./data";
import { Dialog } from "../panels/dialog";
import { Gallery } from "./gallery";
import { MessageMenu, QuickReactions, usePressOutside, type MenuAction } from "./menus";
import { firstChars, pinnedLabel, REPLY_QUOTE_CHARS, TIMER_CHOICES, timerHint } from "./model";
import { type ListControl, MessageList } from "./list";
import type { RowActions } from "./row";
import { showToast } from "../toast";
import { ViewOnceViewer } from "./viewonce";

const HIGHLIGHT_MS = 2000;

export interface ConversationViewProps {
  conversationId: string;
  // Focus mode of the main screen: a narrower composer and a wider, calmer list.
  focusMode?: boolean;
  // After a send: the root refreshes its list and plays its sound.
  onSent?: () => void;
}

// Shown by the main screen while nothing is selected.
export function NoConversation() {
  return (
    <section class="conv-none">
      <h2>ZOLV</h2>
      <p>Select a conversation or press Ctrl+K</p>
    </section>
  );
}

export function ConversationView(props: ConversationViewProps) {
  // A new selection starts from nothing: list, banner, menus and dialogs.
  return <Conversation key={props.conversationId} {...props} />;
}

type Popup =
  | { kind: "menu"; m: Message; x: number; y: number }
  | { kind: "react"; m: Message; x: number; y: number };

function Conversation({ conversationId, focusMode = false, onSent }: ConversationViewProps) {
  const { messages, latest, reload } = useMessages(conversationId);
  const { pinned, pin, unpin } = usePinned(conversationId, messages);
  const commands = useMessageCommands(conversationId, reload);
  const [reply, setReply] = useState<ReplyTarget | null>(null);
  const [popup, setPopup] = useState<Popup | null>(null);
  const [forwarding, setForwarding] = useState<Message | null>(null);
  const [viewOnce, setViewOnce] = useState<Message | null>(null);
  const [gallery, setGallery] = useState(false);
  const [activeId, setActiveId] = useState<string | null>(null);
  const [highlight, setHighlight] = useState<string | null>(null);
  const list = useRef<ListControl | null>(null);

  const jumpTo = useCallback((id: string) => list.current?.reveal(id, "center", true), []);
  useEffect(() => {
    if (highlight === null) return;
    const t = setTimeout(() => setHighlight(null), HIGHLIGHT_MS);
    return () => clearTimeout(t);
  }, [highlight]);

  const focusMessage = (id: string) => document.getElementById(`msg-${id}`)?.focus();

  const closePopup = useCallback((escaped: boolean) => {
    setPopup((p) => {
      if (p && escaped) setTimeout(() => focusMessage(p.m.id), 0);
      return null;
    });
  }, []);

  const open = useCallback((url: string) => {
    openLink(url).catch((e: unknown) => showToast(String(e)));
  }, []);

  const actions = useMemo<RowActions>(
    () => ({
      open,
      openViewOnce: (m) => setViewOnce(m),
      toggleReaction: commands.toggleReaction,
      quickReactions: (m, x, y) => setPopup({ kind: "react", m, x, y }),
      menu: (m, x, y) => setPopup({ kind: "menu", m, x, y }),
      focusRow: (m) => setActiveId(m.id),
      rowKey: (m, e) => {
        if ((e.key === "F10" && e.shiftKey) || e.key === "ContextMenu") {
          e.preventDefault();
          const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
          setPopup({ kind: "menu", m, x: r.left + 24, y: r.top + Math.min(r.height, 32) });
          return;
        }
        const all = latest.current ?? [];
        const at = all.findIndex((x) => x.id === m.id);
        let to = -1;
        if (e.key === "ArrowUp") to = at - 1;
        else if (e.key === "ArrowDown") to = at + 1;
        else if (e.key === "Home") to = 0;
        else if (e.key === "End") to = all.length - 1;
        else return;
        e.preventDefault();
        if (to < 0 || to >= all.length) return;
        setActiveId(all[to].id);
        list.current?.reveal(all[to].id, "nearest", false);
      },
    }),
    [open, commands, latest],
  );

  const onMenu = (m: Message, a: MenuAction) => {
    const x = popup?.x ?? 0;
    const y = popup?.y ?? 0;
    setPopup(null);
    const refocus = () => setTimeout(() => focusMessage(m.id), 0);
    switch (a) {
      case "reply":
        setReply({ id: m.id, text: firstChars(m.text, REPLY_QUOTE_CHARS) });
        setTimeout(() => document.querySelector<HTMLElement>(".conv-input")?.focus(), 0);
        return;
      case "react":
        setPopup({ kind: "react", m, x, y });
        return;
      case "forward":
        setForwarding(m);
        return;
      case "pin":
        pin(m);
        break;
      case "star":
        commands.star(m);
        break;
      case "copy":
        commands.copy(m);
        break;
      case "delete":
        commands.deleteForMe(m);
        setActiveId(null);
        return;
    }
    refocus();
  };

  return (
    <section class={`conversation${focusMode ? " focus-mode" : ""}`} data-conversation-id={conversationId} aria-label="Conversation">
      <Header conversationId={conversationId} onGallery={() => setGallery(true)} />
      {pinned.length > 0 && (
        <PinnedBar
          items={pinned}
          onJump={jumpTo}
          onUnpin={unpin}
        />
      )}
      {messages === null ? (
        <div class="conv-list" role="feed" aria-label="Messages" aria-busy="true" />
      ) : (
        <MessageList
          messages={messages}
          tabStop={activeId}
          highlight={highlight}
          actions={actions}
          control={list}
          onHighlight={setHighlight}
        />
      )}
      <Composer
        conversationId={conversationId}
        focusMode={focusMode}
        reply={reply}
        clearReply={() => setReply(null)}
        reload={reload}
        onSent={onSent}
      />
      {popup?.kind === "menu" && (
        <MessageMenu x={popup.x} y={popup.y} onClose={closePopup} onAction={(a) => onMenu(popup.m, a)} />
      )}
      {popup?.kind === "react" && (
        <QuickReactions
          x={popup.x}
          y={popup.y}
          onClose={closePopup}
          onPick={(emoji) => {
            const m = popup.m;
            setPopup(null);
            setTimeout(() => focusMessage(m.id), 0);
            commands.react(m, emoji);
          }}
        />
      )}
      {forwarding && (
        <ForwardPicker
          conversationId={conversationId}
          onClose={() => setForwarding(null)}
          onPick={(target) => {
            const m = forwarding;
            setForwarding(null);
            commands.forward(m, target);
          }}
        />
      )}
      {viewOnce && (
        <ViewOnceViewer
          message={viewOnce}
          onClosed={() => {
            setViewOnce(null);
            reload();
          }}
        />
      )}
      {gallery && <Gallery conversationId={conversationId} onClose={() => setGallery(false)} onJump={(id) => setTimeout(() => jumpTo(id), 0)} />}
    </section>
  );
}

function Header({ conversationId, onGallery }: { conversationId: string; onGallery(): void }) {
  return (
    <header class="conv-header">
      <span class="conv-badge" aria-hidden="true">
        {[...conversationId][0]?.toUpperCase() ?? "?"}
      </span>
      <h2 class="conv-title">Conversation</h2>
      <button type="button" class="conv-icon-button" title="Media gallery" aria-label="Media gallery" onClick={onGallery}>
        🖼
      </button>
      <TimerButton conversationId={conversationId} />
      <span class="conv-e2e-dot" role="img" title="Texts are end-to-end encrypted" aria-label="Texts are end-to-end encrypted" />
    </header>
  );
}

function TimerButton({ conversationId }: { conversationId: string }) {
  const [seconds, setTimer] = useDisappearingTimer(conversationId);
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);

  const choose = (s: number) => {
    setOpen(false);
    button.current?.focus();
    setTimer(s);
  };

  const hint = timerHint(seconds);
  return (
    <div class="conv-timer" ref={box}>
      <button
        ref={button}
        type="button"
        class="conv-icon-button"
        title={hint}
        aria-label={hint}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        ⏰{seconds > 0 && <span class="conv-timer-dot" aria-hidden="true" />}
      </button>
      {open && <TimerMenu seconds={seconds} boxRef={box} onChoose={choose} onClose={() => setOpen(false)} onEscape={() => { setOpen(false); button.current?.focus(); }} />}
    </div>
  );
}

function TimerMenu({
  seconds,
  boxRef,
  onChoose,
  onClose,
  onEscape,
}: {
  seconds: number;
  boxRef: { current: HTMLDivElement | null };
  onChoose(s: number): void;
  onClose(): void;
  onEscape(): void;
}) {
  const menu = useRef<HTMLDivElement>(null);
  usePressOutside(boxRef, onClose);
  useLayoutEffect(() => {
    menu.current?.querySelector<HTMLElement>("[aria-checked=true]")?.focus();
  }, []);
  return (
    <div
      ref={menu}
      class="conv-timer-menu"
      role="menu"
      aria-label="Disappearing messages"
      onKeyDown={(e) => {
        const items = [...(menu.current?.querySelectorAll<HTMLElement>("[role=menuitemradio]") ?? [])];
        const at = items.indexOf(document.activeElement as HTMLElement);
        if (e.key === "Escape" || e.key === "Tab") {
          e.preventDefault();
          onEscape();
        } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
          e.preventDefault();
          const n = items.length;
          items[(at + (e.key === "ArrowDown" ? 1 : n - 1) + n) % n]?.focus();
        }
      }}
    >
      <div class="conv-timer-title">Disappearing messages</div>
      <div class="conv-timer-note">Saved only: messages are not deleted when the time runs out</div>
      {TIMER_CHOICES.map((c) => (
        <button
          key={c.seconds}
          type="button"
          role="menuitemradio"
          aria-checked={c.seconds === seconds}
          tabIndex={-1}
          onClick={() => onChoose(c.seconds)}
        >
          <span class="conv-check" aria-hidden="true">
            {c.seconds === seconds ? "✓" : ""}
          </span>
          {c.label}
        </button>
      ))}
    </div>
  );
}

function PinnedBar({ items, onJump, onUnpin }: { items: Message[]; onJump(id: string): void; onUnpin(id: string): void }) {
  const [open, setOpen] = useState(false);
  return (
    <div class="conv-pinned">
      <button type="button" class="conv-pinned-toggle" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <span aria-hidden="true">📌</span> {pinnedLabel(items.length)} <span aria-hidden="true">{open ? "▲" : "▼"}</span>
      </button>
      {open && (
        <ul class="conv-pinned-list">
          {items.map((m) => (
            <li key={m.id}>
              <button type="button" class="conv-pinned-item" onClick={() => onJump(m.id)}>
                <span class="conv-pinned-sender">{m.is_mine ? "You" : "Contact"}</span>
                <span class="conv-pinned-text">{m.attachment_name && m.text === m.attachment_name ? `📎 ${m.text}` : m.text}</span>
              </button>
              <button type="button" class="conv-icon-button" title="Unpin" aria-label="Unpin" onClick={() => onUnpin(m.id)}>
                ✕
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function ForwardPicker({ conversationId, onClose, onPick }: { conversationId: string; onClose(): void; onPick(id: string): void }) {
  const { list, error } = useForwardTargets(conversationId);
  return (
    <Dialog look="conversation" title="Forward to" class="conv-forward" onClose={onClose}>
      {error !== null && <p role="alert">{error}</p>}
      {list === null && error === null && <p>Loading...</p>}
      {list !== null && list.length === 0 && <p>No other conversations</p>}
      {list !== null && list.length > 0 && (
        <ul class="conv-forward-list">
          {list.map((c) => (
            <li key={c.id}>
              <button type="button" onClick={() => onPick(c.id)}>
                {c.display_name}
              </button>
            </li>
          ))}
        </ul>
      )}
      <button type="button" class="conv-secondary" onClick={onClose}>
        Cancel
      </button>
    </Dialog>
  );
}
