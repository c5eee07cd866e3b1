// Three short sine tones for sending (rising) and receiving (falling). Off at every start and
// never stored; the audio context is made on the first sound, not at page load.
export const MASTER_VOLUME = 0.3;
export const TONE_GAIN_DB = -24;
const TONE_MS = 180;
const ATTACK_MS = 5;
const RELEASE_MS = 20;
const ENCRYPT_HZ = [523, 659, 784];

let enabled = false;
let context: AudioContext | null = null;

export function gainFromDb(db: number, volume = MASTER_VOLUME): number {
  return Math.pow(10, db / 20) * volume;
}

export function soundsEnabled(): boolean {
  return enabled;
}

// Switching sounds on plays the encrypt sound as a sample.
export function setSoundsEnabled(on: boolean): void {
  enabled = on;
  if (on) playEncrypt();
}

function audio(): AudioContext | null {
  try {
    context ??= new AudioContext();
    if (context.state === "suspended") void context.resume().catch(() => undefined);
    return context;
  } catch {
    return null;
  }
}

function playTones(freqs: number[]): void {
  if (!enabled) return;
  const ctx = audio();
  if (ctx === null) return;
  const peak = gainFromDb(TONE_GAIN_DB);
  const start = ctx.currentTime + 0.01;
  freqs.forEach((hz, i) => {
    const t0 = start + (i * TONE_MS) / 1000;
    const t1 = t0 + TONE_MS / 1000;
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.type = "sine";
    osc.frequency.value = hz;
    gain.gain.setValueAtTime(0, t0);
    gain.gain.linearRampToValueAtTime(peak, t0 + ATTACK_MS / 1000);
    gain.gain.setValueAtTime(peak, t1 - RELEASE_MS / 1000);
    gain.gain.linearRampToValueAtTime(0, t1);
    osc.connect(gain).connect(ctx.destination);
    osc.start(t0);
    osc.stop(t1);
  });
}

export function playEncrypt(): void {
  playTones(ENCRYPT_HZ);
}

export function playDecrypt(): void {
  playTones([...ENCRYPT_HZ].reverse());
}
