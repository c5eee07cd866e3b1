// The composer: the text, send (or reply while the banner is open), attach, emoji and schedule.
// A send that has not answered after 5 s is reported, but no new send starts until it answers, so
// a retry cannot send the text twice. A failed send's error and its text stay until the user
// acts (types, sends again or closes the error): nothing unsent may quietly disappear.
import { useRef, useState } from "preact/hooks";

import { pickFile, type FileFilter } from "../bridge";
import { scheduleMessage, sendFileMessage, sendMessage, sendReply } from "../commands";
import { Dialog } from "../panels/dialog";
import { EMOJI_CATEGORIES, emojisFor } from "./emoji";
import { SCHEDULE_NOTE, scheduleCheck, scheduleDefaults, sendErrorText } from "./model";

export const SEND_TIMEOUT_MS = 5000;
export const SEND_TIMEOUT_TEXT = "Send timed out (5s): the message may still be sent";

export const ATTACH_FILTERS: FileFilter[] = [
  { name: "Images", extensions: ["png", "jpg", "jpeg", "gif", "webp", "svg"] },
  { name: "Videos", extensions: ["mp4", "mov", "webm"] },
  { name: "Documents", extensions: ["pdf", "txt", "doc", "docx", "zip"] },
  { name: "All Files", extensions: ["*"] },
];

export interface ReplyTarget {
  id: string;
  text: string;
}

export interface ComposerProps {
  conversationId: string;
  focusMode: boolean;
  reply: ReplyTarget | null;
  clearReply(): void;
  reload(): void;
  onSent?: () => void;
}

export function Composer({ conversationId, focusMode, reply, clearReply, reload, onSent }: ComposerProps) {
  const [text, setText] = useState("");
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [picker, setPicker] = useState(false);
  const [schedule, setSchedule] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);
  const textRef = useRef(text);
  textRef.current = text;
  const busy = useRef(false);

  const showError = (message: string | null) => setError(message);

  const send = () => {
    const body = text.trim();
    if (busy.current || body === "") return;
    busy.current = true;
    setSending(true);
    showError(null);
    const sentText = text;
    const quoted = reply;
    const call = quoted
      ? sendReply(conversationId, quoted.id, quoted.text, body)
      : sendMessage(conversationId, body);
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      showError(SEND_TIMEOUT_TEXT);
    }, SEND_TIMEOUT_MS);
    call.then(
      () => {
        clearTimeout(timer);
        busy.current = false;
        setSending(false);
        // Text typed while a slow send was waiting stays.
        if (textRef.current === sentText) setText("");
        if (quoted) clearReply();
        if (timedOut) showError(null);
        reload();
        onSent?.();
      },
      (e: unknown) => {
        clearTimeout(timer);
        busy.current = false;
        setSending(false);
        console.error("Send failed:", e);
        showError(sendErrorText(String(e)));
        if (timedOut) reload();
      },
    );
  };

  const attach = () => {
    pickFile(ATTACH_FILTERS)
      .then((path) => {
        // Cancelled: nothing.
        if (typeof path !== "string" || path === "") return;
        return sendFileMessage(conversationId, path).then(() => {
          reload();
          onSent?.();
        });
      })
      .catch((e: unknown) => console.error("Attach failed:", e));
  };

  const hasText = text.trim() !== "";
  return (
    <div class="conv-composer">
      {reply && (
        <div class="conv-reply-banner">
          <div class="conv-reply-body">
            <span class="conv-reply-label">Replying to</span>
            <span class="conv-reply-text">{reply.text}</span>
          </div>
          <button type="button" class="conv-icon-button" aria-label="Cancel reply" title="Cancel reply" onClick={clearReply}>
            ✕
          </button>
        </div>
      )}
      {error !== null && (
        <div class="conv-send-error" role="alert">
          <span class="conv-send-error-text">Send error: {error}</span>
          <button
            type="button"
            class="conv-icon-button"
            aria-label="Dismiss error"
            title="Dismiss"
            onClick={() => {
              showError(null);
              area.current?.focus();
            }}
          >
            ✕
          </button>
        </div>
      )}
      <div class="conv-compose-row">
        {!focusMode && (
          <>
            <button type="button" class="conv-icon-button" title="Attach file" aria-label="Attach file" onClick={attach}>
              +
            </button>
            <button
              type="button"
              class="conv-icon-button"
              title="Emoji"
              aria-label="Emoji"
              aria-haspopup="dialog"
              onClick={() => setPicker(true)}
            >
              ☺
            </button>
          </>
        )}
        <textarea
          ref={area}
          class="conv-input"
          rows={1}
          aria-label="Message"
          placeholder="Type a message... (Shift+Enter for new line)"
          spellcheck={false}
          autocorrect="off"
          autocapitalize="off"
          autocomplete="off"
          value={text}
          onInput={(e) => {
            setText((e.currentTarget as HTMLTextAreaElement).value);
            // Typing is acting on it: the error has been seen.
            if (!busy.current) showError(null);
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
              e.preventDefault();
              send();
            }
          }}
        />
        {hasText && !focusMode && (
          <button
            type="button"
            class="conv-icon-button"
            title="Schedule message"
            aria-label="Schedule message"
            aria-haspopup="dialog"
            onClick={() => setSchedule(true)}
          >
            ⏰
          </button>
        )}
        <button
          type="button"
          class="conv-send"
          title="Send"
          aria-label="Send"
          disabled={!hasText || sending}
          onClick={send}
        >
          →
        </button>
      </div>
      {picker && (
        <EmojiPicker
          onClose={() => setPicker(false)}
          onPick={(emoji) => {
            setText((t) => t + emoji);
            setPicker(false);
            area.current?.focus();
          }}
        />
      )}
      {schedule && (
        <ScheduleDialog
          conversationId={conversationId}
          text={text}
          onClose={() => setSchedule(false)}
          onScheduled={() => {
            setSchedule(false);
            setText("");
            area.current?.focus();
          }}
        />
      )}
    </div>
  );
}

export function EmojiPicker({ onClose, onPick }: { onClose(): void; onPick(emoji: string): void }) {
  const [category, setCategory] = useState(0);
  const [search, setSearch] = useState("");
  const searching = search.trim() !== "";
  const shown = emojisFor(category, search);
  return (
    <Dialog look="conversation" title="Emoji" class="conv-emoji" onClose={onClose} initialFocus="input">
      <input
        type="search"
        class="conv-emoji-search"
        placeholder="Search emoji..."
        aria-label="Search emoji"
        value={search}
        onInput={(e) => setSearch((e.currentTarget as HTMLInputElement).value)}
      />
      <div class="conv-emoji-tabs" role="tablist" aria-label="Emoji categories">
        {EMOJI_CATEGORIES.map((c, i) => (
          <button
            key={c.name}
            type="button"
            role="tab"
            aria-selected={!searching && i === category}
            aria-label={c.name}
            title={c.name}
            onClick={() => {
              setCategory(i);
              setSearch("");
            }}
          >
            {c.tab}
          </button>
        ))}
      </div>
      <div
        class="conv-emoji-grid"
        role="tabpanel"
        aria-label={searching ? "Search results" : EMOJI_CATEGORIES[category].name}
      >
        {shown.map((emoji) => (
          <button key={emoji} type="button" onClick={() => onPick(emoji)}>
            {emoji}
          </button>
        ))}
      </div>
    </Dialog>
  );
}

export interface ScheduleProps {
  conversationId: string;
  text: string;
  onClose(): void;
  onScheduled(): void;
}

export function ScheduleDialog({ conversationId, text, onClose, onScheduled }: ScheduleProps) {
  const [start] = useState(() => scheduleDefaults(Date.now()));
  const [date, setDate] = useState(start.date);
  const [time, setTime] = useState(start.time);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const check = scheduleCheck(text, date, time, Date.now());

  const submit = () => {
    if (!check.ok || working) return;
    setWorking(true);
    setError(null);
    scheduleMessage(conversationId, text.trim(), check.sendAtMs).then(
      () => {
        setWorking(false);
        onScheduled();
      },
      (e: unknown) => {
        setWorking(false);
        setError(String(e));
      },
    );
  };

  return (
    <Dialog look="conversation" title="Schedule Message" class="conv-schedule" onClose={onClose} initialFocus="input">
      <div class="conv-field">
        <span class="conv-field-label">Message</span>
        <div class="conv-schedule-text">{text.trim() === "" ? "(empty message)" : text}</div>
      </div>
      <label class="conv-field">
        <span class="conv-field-label">Date</span>
        <input type="date" min={start.date} value={date} onInput={(e) => setDate((e.currentTarget as HTMLInputElement).value)} />
      </label>
      <label class="conv-field">
        <span class="conv-field-label">Time</span>
        <input type="time" value={time} onInput={(e) => setTime((e.currentTarget as HTMLInputElement).value)} />
      </label>
      <p class="conv-schedule-line">{check.line}</p>
      <p class="conv-schedule-note">{SCHEDULE_NOTE}</p>
      {error !== null && (
        <p class="conv-schedule-error" role="alert">
          {error}
        </p>
      )}
      <button type="button" class="conv-primary" disabled={!check.ok || working} onClick={submit}>
        {working ? "Scheduling..." : "Schedule"}
      </button>
    </Dialog>
  );
}
