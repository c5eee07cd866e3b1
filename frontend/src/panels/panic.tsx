// "DATA PROTECTION": deletes everything through activate_panic_mode. A failure stops the bar and
// says so; only after success is the page state dropped and the root sent on to genesis.
import { useEffect, useRef, useState } from "preact/hooks";

import { activatePanicMode } from "../commands";
import { resetPageState } from "../page-state";
import { errorText } from "../sidebar/format";
import { ScreenHeader } from "./settings";

export const PANIC_STEPS: ReadonlyArray<[number, number]> = [
  [15, 200],
  [25, 400],
  [50, 800],
  [65, 500],
  [80, 500],
  [90, 300],
  [95, 200],
];

type Phase =
  | { kind: "confirm" }
  | { kind: "running"; percent: number }
  | { kind: "done" }
  | { kind: "failed"; text: string; percent: number };

// `onBack` leaves the screen: after cancel, success or failure alike (the root goes to genesis).
export function PanicScreen({ onBack }: { onBack: () => void }) {
  const [typed, setTyped] = useState("");
  const [phase, setPhase] = useState<Phase>({ kind: "confirm" });
  const timers = useRef<Array<ReturnType<typeof setTimeout>>>([]);
  const leave = useRef(onBack);
  leave.current = onBack;
  useEffect(() => () => timers.current.forEach(clearTimeout), []);

  const activate = () => {
    if (typed !== "DELETE") return;
    let finished = false;
    setPhase({ kind: "running", percent: 0 });
    let at = 0;
    for (const [percent, delay] of PANIC_STEPS) {
      at += delay;
      timers.current.push(
        setTimeout(() => {
          if (!finished) setPhase((p) => (p.kind === "running" ? { kind: "running", percent } : p));
        }, at),
      );
    }
    activatePanicMode().then(
      () => {
        finished = true;
        timers.current.forEach(clearTimeout);
        resetPageState();
        setPhase({ kind: "running", percent: 100 });
        timers.current.push(
          setTimeout(() => {
            setPhase({ kind: "done" });
            timers.current.push(setTimeout(() => leave.current(), 500));
          }, 300),
        );
      },
      (e) => {
        finished = true;
        timers.current.forEach(clearTimeout);
        setPhase((p) => ({ kind: "failed", text: errorText(e), percent: p.kind === "running" ? p.percent : 0 }));
      },
    );
  };

  if (phase.kind === "confirm") {
    return (
      <div class="panel-screen panic-screen">
        <ScreenHeader title="DATA PROTECTION" back="Cancel" onBack={onBack} />
        <div class="screen-body">
          <p class="panic-warning">This will permanently delete all data.</p>
          <p class="zolv-muted">All messages, contacts, keys, and wallet data will be securely erased. This cannot be undone.</p>
          <label class="zolv-form">
            <span>Type DELETE to confirm</span>
            <input value={typed} placeholder="DELETE" autoComplete="off" spellcheck={false} onInput={(e) => setTyped(e.currentTarget.value)} />
          </label>
          <button type="button" class="zolv-button zolv-danger" disabled={typed !== "DELETE"} onClick={activate}>
            Activate Data Protection
          </button>
        </div>
      </div>
    );
  }
  const percent = phase.kind === "done" ? 100 : phase.percent;
  return (
    <div class="panel-screen panic-progress">
      <div class="panic-bar" role="progressbar" aria-label="Deleting data" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
        <span style={{ width: `${percent}%` }} />
      </div>
      {phase.kind === "failed" ? (
        <div class="panic-failed" role="alert">
          <p>Data protection failed: {phase.text}</p>
          <button type="button" class="zolv-button" onClick={onBack}>
            Back
          </button>
        </div>
      ) : (
        <p role="status">{phase.kind === "done" ? "All data deleted" : `${percent}%`}</p>
      )}
    </div>
  );
}
