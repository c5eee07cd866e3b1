// Draws the genesis sequence on a canvas as a function of time; the screen owns the timers and
// the frame loop, so stopping them stops everything.
import type { IdentityInfo } from "../records";
import { glyphStrokes } from "./glyph";
import {
  AMBIENT_MS,
  BREATHING_MS,
  COLOUR_MS,
  FRAGMENTS_MS,
  FULL_AFTER_AMBIENT_MS,
  GLYPH_MS,
  REPLAY_MS,
  REPLAY_STROKE_MS,
  STROKE_MS,
  TEXT_MS,
  WAVE_MS,
  fingerprintLines,
  glyphParams,
  type GlyphParams,
} from "./params";

const BG = "#0A0A0F";
const LIGHT: [number, number, number] = [240, 237, 232];
const ACCENT = "204,26,29";
const TRAIL_MS = 200;
const MAX_SPARKLES = 15;
const STROKE_FADE_MS = 200;
const STROKE_ALPHA = 0.85;
const KEY_LINE_FADE_MS = 1500;
const STROKE_AT = STROKE_MS.map((_, i) => STROKE_MS.slice(0, i + 1).reduce((a, b) => a + b, 0));

type Mode = "blank" | "ambient" | "full" | "replay" | "still";

interface Sparkle {
  x: number;
  y: number;
  born: number;
}

const rgba = (rgb: readonly number[] | string, a: number) => `rgba(${typeof rgb === "string" ? rgb : rgb.join(",")},${a})`;

export class GenesisScene {
  private ctx: CanvasRenderingContext2D | null;
  private w = 0;
  private h = 0;
  private mode: Mode = "blank";
  private start = 0;
  private waveStart = 0;
  private identity: IdentityInfo | null = null;
  private params: GlyphParams | null = null;
  private trail: { x: number; y: number; t: number }[] = [];
  private sparkles: Sparkle[] = [];
  private jitter = new Float64Array(64);
  private nextJump = 0;
  private frame = 0;
  private fragments: { sx: number; sy: number; cx: number; cy: number }[] = [];

  constructor(private canvas: HTMLCanvasElement) {
    this.ctx = canvas.getContext("2d");
    this.resize();
  }

  resize(): void {
    const dpr = window.devicePixelRatio || 1;
    this.w = window.innerWidth;
    this.h = window.innerHeight;
    this.canvas.width = Math.max(1, Math.round(this.w * dpr));
    this.canvas.height = Math.max(1, Math.round(this.h * dpr));
    this.ctx?.setTransform(dpr, 0, 0, dpr, 0, 0);
  }

  pointer(x: number, y: number, now: number): void {
    this.trail.push({ x, y, t: now });
  }

  ambient(now: number): void {
    this.mode = "ambient";
    this.start = now;
    this.identity = null;
    this.params = null;
    this.sparkles = [];
    this.jitter.fill(0);
  }

  // Starts the sequence after the ambient phase has had its time; answers when it finishes.
  full(identity: IdentityInfo, now: number): number {
    this.setIdentity(identity);
    this.mode = "full";
    this.waveStart = Math.max(now, this.start + AMBIENT_MS);
    this.fragments = [];
    return this.waveStart + FULL_AFTER_AMBIENT_MS;
  }

  replay(identity: IdentityInfo, now: number): number {
    this.setIdentity(identity);
    this.mode = "replay";
    this.start = now;
    return now + REPLAY_MS;
  }

  // Reduced motion: only the finished glyph.
  still(identity: IdentityInfo): void {
    this.setIdentity(identity);
    this.mode = "still";
  }

  private setIdentity(identity: IdentityInfo): void {
    this.identity = identity;
    this.params = glyphParams(identity.hash_bytes);
  }

  draw(now: number): void {
    const ctx = this.ctx;
    if (!ctx) return;
    this.frame++;
    ctx.fillStyle = BG;
    ctx.fillRect(0, 0, this.w, this.h);
    if (this.mode === "blank") return;
    if (this.mode === "ambient" || (this.mode === "full" && now < this.waveStart)) return this.drawAmbient(ctx, now);
    if (this.mode === "still") return this.drawGlyph(ctx, STROKE_MS.map(() => STROKE_ALPHA), 1, 1, 0);
    if (this.mode === "replay") {
      const e = now - this.start;
      const shown = STROKE_MS.map((_, i) => (e >= i * REPLAY_STROKE_MS ? STROKE_ALPHA : 0));
      const done = e >= STROKE_MS.length * REPLAY_STROKE_MS;
      return this.drawGlyph(ctx, shown, done ? 1 : 0, done ? 1 : 0, done ? (e - STROKE_MS.length * REPLAY_STROKE_MS) / 1000 : 0);
    }
    const e = now - this.waveStart;
    if (e < WAVE_MS) return this.drawWave(ctx, 1, Math.min(1, e / (WAVE_MS / 4)));
    if (e < WAVE_MS + FRAGMENTS_MS) {
      this.drawWave(ctx, 1, 0);
      return this.drawFragments(ctx, (e - WAVE_MS) / FRAGMENTS_MS);
    }
    const g = e - WAVE_MS - FRAGMENTS_MS;
    if (g < KEY_LINE_FADE_MS) this.drawWave(ctx, 1 - g / KEY_LINE_FADE_MS, 0);
    const strokes = STROKE_AT.map((at) => (g < at ? 0 : Math.min(1, (g - at) / STROKE_FADE_MS) * STROKE_ALPHA));
    const c = g - GLYPH_MS;
    const colour = c <= 0 ? 0 : Math.min(1, c / COLOUR_MS);
    const text = c <= COLOUR_MS ? 0 : Math.min(1, (c - COLOUR_MS) / TEXT_MS);
    this.drawGlyph(ctx, strokes, colour, text, c > 0 ? Math.min(c, COLOUR_MS + TEXT_MS + BREATHING_MS) / 1000 : 0);
  }

  private drawAmbient(ctx: CanvasRenderingContext2D, now: number): void {
    this.trail = this.trail.filter((p) => now - p.t <= TRAIL_MS);
    this.trail.forEach((p, i) => {
      const fade = 1 - (now - p.t) / TRAIL_MS;
      const glow = ctx.createRadialGradient(p.x, p.y, 0, p.x, p.y, 10);
      glow.addColorStop(0, rgba(LIGHT, 0.25 * fade));
      glow.addColorStop(1, rgba(LIGHT, 0));
      ctx.fillStyle = glow;
      ctx.fillRect(p.x - 10, p.y - 10, 20, 20);
      const prev = this.trail[i - 1];
      if (prev) {
        ctx.strokeStyle = rgba(LIGHT, 0.5 * fade);
        ctx.lineWidth = 1;
        ctx.beginPath();
        ctx.moveTo(prev.x, prev.y);
        ctx.lineTo(p.x, p.y);
        ctx.stroke();
      }
    });
    if (this.frame % 8 === 0 && this.sparkles.length < MAX_SPARKLES) {
      this.sparkles.push({ x: Math.random() * this.w, y: Math.random() * this.h, born: now });
    }
    this.sparkles = this.sparkles.filter((s) => now - s.born < 1000);
    for (const s of this.sparkles) {
      const age = now - s.born;
      const a = age < 200 ? (age / 200) * 0.35 : 0.35 * (1 - (age - 200) / 800);
      ctx.fillStyle = rgba(LIGHT, Math.max(0, a));
      ctx.beginPath();
      ctx.arc(s.x, s.y, 1.5, 0, Math.PI * 2);
      ctx.fill();
    }
    const x0 = this.w * 0.15;
    const span = this.w * 0.7;
    const y = this.h * 0.85;
    ctx.strokeStyle = rgba(LIGHT, 0.08);
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(x0, y);
    ctx.lineTo(x0 + span, y);
    ctx.stroke();
    if (now >= this.nextJump) {
      this.jitter[Math.floor(Math.random() * 64)] = 12 + Math.random() * 28;
      this.nextJump = now + 120 + Math.random() * 280;
    }
    ctx.strokeStyle = rgba(LIGHT, 0.3);
    ctx.beginPath();
    for (let i = 0; i < 64; i++) {
      this.jitter[i] *= 0.91;
      const px = x0 + (i / 63) * span;
      if (i === 0) ctx.moveTo(px, y - this.jitter[i]);
      else ctx.lineTo(px, y - this.jitter[i]);
    }
    ctx.stroke();
  }

  private hashPoint(i: number): [number, number] {
    const hash = this.identity?.hash_bytes ?? [];
    const v = ((hash[i % 32] ?? 0) ^ ((i * 137 + 89) % 256)) & 255;
    return [this.w * 0.075 + (i / 255) * this.w * 0.85, this.h / 2 - ((v - 127.5) / 127.5) * this.h * 0.08];
  }

  private drawWave(ctx: CanvasRenderingContext2D, keyAlpha: number, hashAlpha: number): void {
    const key = this.identity?.public_key_bytes ?? [];
    ctx.lineWidth = 1;
    ctx.strokeStyle = rgba(LIGHT, 0.6 * keyAlpha);
    ctx.beginPath();
    for (let i = 0; i < 32; i++) {
      const x = this.w * 0.075 + (i / 31) * this.w * 0.85;
      const yy = this.h / 2 - (((key[i] ?? 0) - 127.5) / 127.5) * this.h * 0.06;
      if (i === 0) ctx.moveTo(x, yy);
      else ctx.lineTo(x, yy);
    }
    ctx.stroke();
    if (hashAlpha <= 0) return;
    ctx.strokeStyle = rgba(ACCENT, hashAlpha);
    ctx.beginPath();
    for (let i = 0; i < 256; i++) {
      const [x, yy] = this.hashPoint(i);
      if (i === 0) ctx.moveTo(x, yy);
      else ctx.lineTo(x, yy);
    }
    ctx.stroke();
  }

  private drawFragments(ctx: CanvasRenderingContext2D, p: number): void {
    const tx = this.w * 0.9;
    const ty = this.h * 0.9;
    if (this.fragments.length === 0) {
      for (let k = 0; k < 128; k++) {
        const [sx, sy] = this.hashPoint(k * 2);
        this.fragments.push({
          sx,
          sy,
          cx: (sx + tx) / 2 + (Math.random() - 0.5) * this.w * 0.2,
          cy: (sy + ty) / 2 + (Math.random() - 0.5) * this.h * 0.2,
        });
      }
    }
    ctx.fillStyle = rgba(ACCENT, 1 - p);
    for (const f of this.fragments) {
      const q = 1 - p;
      const x = q * q * f.sx + 2 * q * p * f.cx + p * p * tx;
      const y = q * q * f.sy + 2 * q * p * f.cy + p * p * ty;
      ctx.fillRect(x - 1, y - 1, 2, 2);
    }
    if (p > 0.2) {
      const r = 4 + ((p - 0.2) / 0.8) * 24;
      const glow = ctx.createRadialGradient(tx, ty, 0, tx, ty, r);
      glow.addColorStop(0, rgba(ACCENT, 0.5));
      glow.addColorStop(1, rgba(ACCENT, 0));
      ctx.fillStyle = glow;
      ctx.fillRect(tx - r, ty - r, 2 * r, 2 * r);
    }
  }

  private drawGlyph(ctx: CanvasRenderingContext2D, strokes: number[], colour: number, text: number, breathSecs: number): void {
    const p = this.params;
    if (!p || !this.identity) return;
    const R = 0.25 * p.scale * Math.min(this.w, this.h);
    const rgb = LIGHT.map((l, i) => Math.round(l + (p.rgb[i] - l) * colour));
    const breath = breathSecs > 0 ? 1 + 0.02 * Math.sin(2 * Math.PI * p.breathingHz * breathSecs) : 1;
    ctx.save();
    ctx.translate(this.w / 2, this.h / 2);
    ctx.rotate(p.rotation);
    ctx.scale(breath, breath);
    ctx.lineWidth = 1.5 / breath;
    glyphStrokes(p.form, R, p.s, p.subElements).forEach((draw, i) => {
      if (strokes[i] <= 0) return;
      ctx.strokeStyle = rgba(rgb, strokes[i]);
      ctx.fillStyle = rgba(rgb, strokes[i]);
      draw(ctx);
    });
    ctx.restore();
    if (text <= 0) return;
    const below = this.h / 2 + R;
    ctx.textAlign = "center";
    ctx.textBaseline = "middle";
    ctx.font = "11px 'IBM Plex Mono', monospace";
    (ctx as unknown as { letterSpacing: string }).letterSpacing = "0.25em";
    ctx.fillStyle = rgba(p.rgb, 0.7 * text);
    ctx.fillText("IDENTITY ESTABLISHED", this.w / 2, below + 30);
    (ctx as unknown as { letterSpacing: string }).letterSpacing = "0px";
    ctx.font = "12px 'IBM Plex Mono', monospace";
    ctx.fillStyle = rgba(LIGHT, 0.45 * text);
    const [l1, l2] = fingerprintLines(this.identity.public_key_bytes);
    ctx.fillText(l1, this.w / 2, below + 52);
    ctx.fillText(l2, this.w / 2, below + 70);
  }
}
