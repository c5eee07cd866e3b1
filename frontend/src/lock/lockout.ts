// The lockout line's remaining time: "45 seconds", "4m 30s", "1h 5m".
import type { LockoutState } from "../records";

export function formatRemaining(secs: number): string {
  const s = Math.max(0, Math.floor(secs));
  if (s < 60) return `${s} seconds`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

export function lockoutLine(state: LockoutState | null): string | null {
  if (state === null || !state.is_locked_out) return null;
  return `Too many attempts. Try again in ${formatRemaining(state.lockout_remaining_secs)}`;
}

// The core's answer to a PIN typed during a lockout ("Locked out. Try again in 26 seconds").
export function isLockoutText(text: string): boolean {
  return /^Locked out\. Try again in \d+ seconds$/.test(text);
}
