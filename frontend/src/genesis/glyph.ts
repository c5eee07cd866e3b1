// The eight glyph forms, five strokes each, drawn around the origin with radius R.
type Ctx = CanvasRenderingContext2D;
export type Stroke = (ctx: Ctx) => void;

const TAU = Math.PI * 2;
const PI = Math.PI;

function ngon(ctx: Ctx, n: number, r: number, start = 0, cx = 0, cy = 0): void {
  ctx.beginPath();
  for (let k = 0; k <= n; k++) {
    const a = start + (k / n) * TAU;
    const x = cx + r * Math.cos(a);
    const y = cy + r * Math.sin(a);
    if (k === 0) ctx.moveTo(x, y);
    else ctx.lineTo(x, y);
  }
  ctx.closePath();
  ctx.stroke();
}

function circle(ctx: Ctx, r: number, cx = 0, cy = 0, fill = false): void {
  ctx.beginPath();
  ctx.arc(cx, cy, r, 0, TAU);
  if (fill) ctx.fill();
  else ctx.stroke();
}

function spokes(ctx: Ctx, n: number, r1: number, r2: number, start = 0): void {
  ctx.beginPath();
  for (let k = 0; k < n; k++) {
    const a = start + (k / n) * TAU;
    ctx.moveTo(r1 * Math.cos(a), r1 * Math.sin(a));
    ctx.lineTo(r2 * Math.cos(a), r2 * Math.sin(a));
  }
  ctx.stroke();
}

function star(ctx: Ctx, p: number, outer: number, inner: number, start: number): void {
  ctx.beginPath();
  for (let k = 0; k < 2 * p; k++) {
    const a = start + (k / (2 * p)) * TAU;
    const r = k % 2 === 0 ? outer : inner;
    if (k === 0) ctx.moveTo(r * Math.cos(a), r * Math.sin(a));
    else ctx.lineTo(r * Math.cos(a), r * Math.sin(a));
  }
  ctx.closePath();
  ctx.stroke();
}

function cross(ctx: Ctx, long: number, short: number): void {
  ctx.beginPath();
  ctx.rect(-long / 2, -short / 2, long, short);
  ctx.rect(-short / 2, -long / 2, short, long);
  ctx.stroke();
}

function spiralArms(ctx: Ctx, reach: number, turns: number, s: number): void {
  for (let k = 0; k < 6; k++) {
    const start = s + (k / 6) * TAU;
    ctx.beginPath();
    ctx.moveTo(0, 0);
    for (let i = 1; i <= 64; i++) {
      const f = i / 64;
      const a = start + f * turns * TAU;
      ctx.lineTo(f * reach * Math.cos(a), f * reach * Math.sin(a));
    }
    ctx.stroke();
  }
}

export function glyphStrokes(form: number, R: number, s: number, sub: number): Stroke[] {
  const at = (a: number, r: number): [number, number] => [r * Math.cos(a), r * Math.sin(a)];
  switch (form) {
    case 0:
      return [
        (c) => ngon(c, 6, 0.15 * R),
        (c) => ngon(c, 6, 0.45 * R, s / 2),
        (c) => {
          spokes(c, 6, 0.15 * R, 0.45 * R);
          ngon(c, 6, 0.7 * R, s / 4);
        },
        (c) => ngon(c, 6, R, s / 10),
        (c) => {
          spokes(c, 6, 0.7 * R, R, s / 10);
          for (let k = 0; k < Math.min(sub + 2, 6); k++) ngon(c, 6, 0.1 * R, s, ...at(s / 10 + (k / 6) * TAU, R));
        },
      ];
    case 1: {
      const o = PI / 8;
      return [
        (c) => ngon(c, 8, 0.12 * R, o),
        (c) => ngon(c, 8, 0.4 * R, o + 0.4 * s),
        (c) => spokes(c, 8, 0.12 * R, 0.4 * R, o),
        (c) => {
          ngon(c, 8, R, o + 0.2 * s);
          spokes(c, 8, 0.4 * R, R, o + 0.2 * s);
        },
        (c) => {
          ngon(c, 8, 0.7 * R, o + 0.3 * s);
          for (let k = 0; k < Math.min(sub + 2, 8); k++) {
            const a = o + 0.2 * s + (k / 8) * TAU;
            ngon(c, 4, 0.08 * R, PI / 4 + a + s, ...at(a, R));
          }
        },
      ];
    }
    case 2:
      return [
        (c) => circle(c, 0.08 * R),
        (c) => star(c, 12, 0.4 * R, 0.2 * R, 0.5 * s - PI / 2),
        (c) => spokes(c, 12, 0.08 * R, 0.4 * R, 0.5 * s),
        (c) => star(c, 12, R, 0.55 * R, 0.2 * s - PI / 2),
        (c) => {
          circle(c, R);
          spokes(c, 12, 0.4 * R, 0.55 * R, 0.2 * s);
        },
      ];
    case 3:
      return [
        (c) => ngon(c, 3, 0.12 * R, -PI / 2),
        (c) => ngon(c, 3, 0.4 * R, PI / 2 + 0.5 * s),
        (c) => ngon(c, 3, 0.65 * R, -PI / 2 + 0.3 * s),
        (c) => {
          ngon(c, 3, R, -PI / 2 + 0.15 * s);
          ngon(c, 3, 0.85 * R, PI / 2 + 0.4 * s);
        },
        (c) => {
          spokes(c, 3, 0.4 * R, R, -PI / 2 + 0.15 * s);
          spokes(c, 3, 0.4 * R, 0.85 * R, PI / 2 + 0.4 * s);
          for (let k = 0; k < Math.min(sub, 3); k++) ngon(c, 3, 0.08 * R, -PI / 2 + s, ...at(-PI / 2 + 0.15 * s + (k / 3) * TAU, R));
        },
      ];
    case 4:
      return [
        (c) => circle(c, 0.05 * R),
        (c) => spiralArms(c, 0.3 * R, 0.4, s),
        (c) => spiralArms(c, 0.6 * R, 0.8, s),
        (c) => spiralArms(c, R, 1.2, s),
        (c) => {
          for (let k = 0; k < 6; k++) circle(c, 0.035 * R, ...at(s + (k / 6) * TAU + 1.2 * TAU, R), true);
          ngon(c, 6, 0.12 * R, s);
        },
      ];
    case 5:
      return [
        (c) => cross(c, 0.36 * R, 0.1 * R),
        (c) => cross(c, 1.1 * R, 0.22 * R),
        (c) => cross(c, 1.7 * R, 0.3 * R),
        (c) => {
          for (const [x, y] of [[0.85, 0], [-0.85, 0], [0, 0.85], [0, -0.85]]) circle(c, 0.15 * R, x * R, y * R);
        },
        (c) => {
          circle(c, R);
          ngon(c, 4, 0.35 * R, PI / 4 + 0.3 * s);
        },
      ];
    case 6: {
      const t = 0.3 * s;
      return [
        (c) => circle(c, 0.04 * R, 0, 0, true),
        (c) => {
          spokes(c, 8, 0, 0.35 * R, t);
          ngon(c, 8, 0.35 * R, t);
        },
        (c) => {
          spokes(c, 8, 0.35 * R, 0.65 * R, t);
          ngon(c, 8, 0.65 * R, t + PI / 8);
        },
        (c) => {
          spokes(c, 8, 0.65 * R, R, t);
          ngon(c, 8, R, t);
        },
        (c) => {
          c.beginPath();
          for (let k = 0; k < 8; k++) {
            const a0 = t + (k / 8) * TAU;
            const a1 = t + ((k + 1) / 8) * TAU;
            c.moveTo(...at(a0, 0.65 * R));
            c.quadraticCurveTo(...at((a0 + a1) / 2, 0.45 * R), ...at(a1, 0.65 * R));
          }
          c.stroke();
        },
      ];
    }
    default:
      return [
        (c) => circle(c, 0.3 * R),
        (c) => {
          for (let k = 0; k < 3; k++) circle(c, 0.3 * R, ...at(s + (k / 3) * TAU, 0.3 * R));
        },
        (c) => {
          for (let k = 0; k < 3; k++) circle(c, 0.3 * R, ...at(s + TAU / 6 + (k / 3) * TAU, 0.3 * R));
        },
        (c) => ngon(c, 6, 0.3 * R, s),
        (c) => circle(c, 0.95 * R),
      ];
  }
}
