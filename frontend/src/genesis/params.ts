// The glyph's parameters, pure functions of the identity's bytes, so one identity always looks
// the same. A missing byte reads as 0.
export interface GlyphParams {
  form: number;
  scale: number;
  rotation: number;
  subElements: number;
  s: number;
  breathingHz: number;
  hue: number;
  saturation: number;
  lightness: number;
  rgb: [number, number, number];
}

const TAU = Math.PI * 2;

export function byteAt(bytes: readonly number[] | undefined, i: number): number {
  const v = bytes?.[i];
  return typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= 255 ? v : 0;
}

export function hslToRgb(h: number, sPct: number, lPct: number): [number, number, number] {
  const s = sPct / 100;
  const l = lPct / 100;
  const c = (1 - Math.abs(2 * l - 1)) * s;
  const hp = (((h % 360) + 360) % 360) / 60;
  const x = c * (1 - Math.abs((hp % 2) - 1));
  const [r1, g1, b1] =
    hp < 1 ? [c, x, 0] : hp < 2 ? [x, c, 0] : hp < 3 ? [0, c, x] : hp < 4 ? [0, x, c] : hp < 5 ? [x, 0, c] : [c, 0, x];
  const m = l - c / 2;
  const ch = (v: number) => Math.min(255, Math.max(0, Math.round((v + m) * 255)));
  return [ch(r1), ch(g1), ch(b1)];
}

export function glyphParams(hash: readonly number[] | undefined): GlyphParams {
  const b = (i: number) => byteAt(hash, i);
  const word = (i: number) => b(i) * 256 + b(i + 1);
  const big32 = ((b(4) << 24) >>> 0) + (b(5) << 16) + (b(6) << 8) + b(7);
  const hue = word(10) % 360;
  const saturation = 60 + (b(12) / 255) * 30;
  const lightness = 45 + (b(13) / 255) * 20;
  return {
    form: Math.floor(b(0) / 32),
    scale: 0.4 + (word(2) / 65535) * 0.6,
    rotation: (big32 / 4294967295) * TAU,
    subElements: 1 + ((b(8) + b(9)) % 4),
    s: (word(10) / 65535) * TAU,
    breathingHz: 0.3 + (word(30) / 65535) * 0.9,
    hue,
    saturation,
    lightness,
    rgb: hslToRgb(hue, saturation, lightness),
  };
}

// The first 16 bytes of the public key as two lines of four groups of four hex digits.
export function fingerprintLines(publicKey: readonly number[] | undefined): [string, string] {
  const hex = Array.from({ length: 16 }, (_, i) => byteAt(publicKey, i).toString(16).padStart(2, "0"))
    .join("")
    .toUpperCase();
  const groups = hex.match(/.{4}/g) ?? [];
  return [groups.slice(0, 4).join(" "), groups.slice(4, 8).join(" ")];
}

// Phase lengths in milliseconds.
export const AMBIENT_MS = 1200;
export const WAVE_MS = 400;
export const FRAGMENTS_MS = 600;
export const STROKE_MS = [200, 300, 400, 300, 300] as const;
export const COLOUR_MS = 400;
export const TEXT_MS = 300;
export const BREATHING_MS = 800;
export const REPLAY_STROKE_MS = 120;
export const REPLAY_END_MS = 200;
export const GLYPH_MS = STROKE_MS.reduce((a, b) => a + b, 0);
// From the end of the ambient phase to the finish.
export const FULL_AFTER_AMBIENT_MS = WAVE_MS + FRAGMENTS_MS + GLYPH_MS + COLOUR_MS + TEXT_MS + BREATHING_MS;
export const REPLAY_MS = STROKE_MS.length * REPLAY_STROKE_MS + REPLAY_END_MS;
