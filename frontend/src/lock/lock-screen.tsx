// The lock screen: PIN set-up with confirmation, PIN entry, the lockout line and the fingerprint
// button. The PIN lives only in the hidden field (never in component state or storage) and the
// field is emptied as soon as a PIN is submitted.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";

import { biometricAuthenticate, biometricAvailable, getLockoutState, setupPin, verifyPin } from "../commands";
import { startPoller } from "../poll";
import type { LockoutState } from "../records";
import { isLockoutText, lockoutLine } from "./lockout";

export const PIN_MIN = 4;
// The sixth digit submits, so no longer PIN can be typed.
export const PIN_SUBMIT_AT = 6;
export const DOTS = 6;
export const SHAKE_MS = 500;
export const LOCKOUT_POLL_MS = 1000;

export type LockMode = "loading" | "setup" | "unlock" | "error";
export type UnlockKind = "correct" | "duress";

export interface LockScreenProps {
  mode: LockMode;
  // Start-up failure text, shown with "Try again" in error mode.
  startError?: string | null;
  onRetry?: () => void;
  // Called after a PIN (or fingerprint) was accepted; answers an error text when the unlock could
  // not go on, and the lock screen stays.
  onUnlock(kind: UnlockKind): Promise<string | null>;
}

type Busy = null | "checking" | "saving";

// Marked once, when the PIN entry first shows: the launch benchmark reads it.
let marked = false;

function text(e: unknown): string {
  return typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
}

export function LockScreen(props: LockScreenProps) {
  const { mode } = props;
  if (mode === "error") return <StartError text={props.startError ?? ""} onRetry={props.onRetry} />;
  return <PinEntry key={mode} {...props} />;
}

function StartError({ text: message, onRetry }: { text: string; onRetry?: () => void }) {
  const button = useRef<HTMLButtonElement>(null);
  useEffect(() => button.current?.focus(), []);
  return (
    <main class="lock-screen">
      <h1 class="lock-title">ZOLV</h1>
      <p class="lock-prompt">ZOLV could not start</p>
      <p class="lock-error" role="alert">
        {message}
      </p>
      <button ref={button} type="button" class="lock-button" onClick={() => onRetry?.()}>
        Try again
      </button>
      <p class="lock-footer">End-to-end encrypted</p>
    </main>
  );
}

function PinEntry({ mode, onUnlock }: LockScreenProps) {
  const setup = mode === "setup";
  const field = useRef<HTMLInputElement>(null);
  const firstPin = useRef<string | null>(null);
  const shakeTimer = useRef<ReturnType<typeof setTimeout>>();
  const mounted = useRef(true);
  const [count, setCount] = useState(0);
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState<Busy>(null);
  const [error, setError] = useState<string | null>(null);
  const [shake, setShake] = useState(0);
  const [lockout, setLockout] = useState<LockoutState | null>(null);
  const [biometric, setBiometric] = useState(false);

  useEffect(() => {
    mounted.current = true;
    if (mode === "loading") return;
    const poller = startPoller(
      async (alive) => {
        const state = await getLockoutState();
        if (alive() && state !== null && typeof state === "object") {
          setLockout(state);
          // The core's own lockout answer to a PIN ends with the lockout it spoke of.
          if (!state.is_locked_out) setError((e) => (e !== null && isLockoutText(e) ? null : e));
        }
      },
      LOCKOUT_POLL_MS,
      [],
    );
    if (mode === "unlock") {
      biometricAvailable().then(
        (ok) => mounted.current && setBiometric(ok === true),
        () => undefined,
      );
    }
    return () => {
      mounted.current = false;
      poller.stop();
      clearTimeout(shakeTimer.current);
      firstPin.current = null;
    };
  }, [mode]);

  // Before the first paint, so no key typed right after the prompt shows is lost.
  useLayoutEffect(() => {
    if (busy === null) field.current?.focus();
  }, [busy]);

  useLayoutEffect(() => {
    if (mode === "loading" || marked) return;
    marked = true;
    performance.mark("zolv-lock-screen");
  }, [mode]);

  const clearField = () => {
    if (field.current) field.current.value = "";
    setCount(0);
  };

  const fail = (message: string) => {
    if (!mounted.current) return;
    clearField();
    setError(message);
    setShake((n) => n + 1);
    clearTimeout(shakeTimer.current);
    shakeTimer.current = setTimeout(() => mounted.current && setShake(0), SHAKE_MS);
  };

  const unlock = async (kind: UnlockKind) => {
    const problem = await onUnlock(kind);
    if (problem !== null) fail(problem);
  };

  const submit = async () => {
    const input = field.current;
    if (!input || busy !== null) return;
    const pin = input.value;
    if (pin.length < PIN_MIN) return;
    clearField();
    setError(null);
    if (setup && firstPin.current === null) {
      firstPin.current = pin;
      setConfirming(true);
      return;
    }
    if (setup) {
      const first = firstPin.current;
      firstPin.current = null;
      setConfirming(false);
      if (first !== pin) return fail("PINs do not match");
      setBusy("saving");
      try {
        await setupPin(pin);
      } catch (e) {
        setBusy(null);
        return fail(text(e));
      }
      await unlock("correct");
      if (mounted.current) setBusy(null);
      return;
    }
    setBusy("checking");
    let answer: unknown;
    try {
      answer = await verifyPin(pin);
    } catch (e) {
      setBusy(null);
      return fail(text(e));
    }
    if (answer === "correct" || answer === "duress") await unlock(answer);
    else fail("Wrong PIN");
    if (mounted.current) setBusy(null);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const input = e.currentTarget as HTMLInputElement;
    if (e.key === "Tab" || e.ctrlKey || e.metaKey || e.altKey) return;
    e.preventDefault();
    if (busy !== null) return;
    if (/^[0-9]$/.test(e.key)) {
      if (input.value.length >= PIN_SUBMIT_AT) return;
      input.value += e.key;
      setCount(input.value.length);
      if (input.value.length === PIN_SUBMIT_AT) void submit();
    } else if (e.key === "Backspace") {
      input.value = input.value.slice(0, -1);
      setCount(input.value.length);
    } else if (e.key === "Enter") {
      void submit();
    }
  };

  // Pasted or composed text: digits only, never past the sixth (which submits).
  const onInput = (e: Event) => {
    const input = e.currentTarget as HTMLInputElement;
    if (busy !== null) {
      input.value = "";
      setCount(0);
      return;
    }
    input.value = input.value.replace(/[^0-9]/g, "").slice(0, PIN_SUBMIT_AT);
    setCount(input.value.length);
    if (input.value.length === PIN_SUBMIT_AT) void submit();
  };

  const useFingerprint = async () => {
    setError(null);
    try {
      const ok = await biometricAuthenticate("Unlock ZOLV");
      if (ok === true) await unlock("correct");
    } catch (e) {
      fail(text(e));
    }
  };

  const prompt =
    busy === "checking"
      ? "Checking PIN..."
      : busy === "saving"
        ? "Saving PIN..."
        : mode === "loading"
          ? ""
          : setup
            ? confirming
              ? "Confirm your PIN"
              : "Create a PIN to protect your messages"
            : "Enter your PIN";
  const line = lockoutLine(lockout) ?? error;

  return (
    <main
      class="lock-screen"
      data-mode={mode}
      onClick={(e) => {
        if (!(e.target instanceof HTMLButtonElement)) field.current?.focus();
      }}
    >
      <h1 class="lock-title">ZOLV</h1>
      <p class="lock-prompt" id="lock-prompt">
        {prompt}
      </p>
      <div class={shake ? "lock-dots shake" : "lock-dots"} key={shake} aria-hidden="true">
        {Array.from({ length: DOTS }, (_, i) => (
          <span class={i < count ? "lock-dot filled" : "lock-dot"} />
        ))}
      </div>
      <p class="lock-error" role="alert">
        {line ?? ""}
      </p>
      {mode !== "loading" && (
        <input
          ref={field}
          class="lock-field"
          type="password"
          inputMode="numeric"
          autoComplete="off"
          aria-label={prompt || "PIN"}
          aria-describedby="lock-prompt"
          onKeyDown={onKeyDown}
          onInput={onInput}
          onBlur={() => setTimeout(() => {
            if (mounted.current && document.activeElement === document.body) field.current?.focus();
          }, 0)}
        />
      )}
      {biometric && !setup && (
        <button type="button" class="lock-button" onClick={() => void useFingerprint()} disabled={busy !== null}>
          Use fingerprint
        </button>
      )}
      <p class="lock-footer">{setup ? "4-6 digits" : "End-to-end encrypted"}</p>
    </main>
  );
}
