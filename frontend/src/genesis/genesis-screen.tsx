// The identity genesis screen: makes sure an identity exists and shows its glyph, then hands back
// to the root. Leaving the screen stops the frame loop, the timers and every listener.
import { useEffect, useRef } from "preact/hooks";

import { generateIdentity, getIdentity } from "../commands";
import type { IdentityInfo } from "../records";
import { REPLAY_MS } from "./params";
import { GenesisScene } from "./scene";

export const GENERATION_FAILED = "Identity generation failed. Please restart the app.";

export function GenesisScreen({ onFinished }: { onFinished(): void }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const done = useRef(onFinished);
  done.current = onFinished;

  useEffect(() => {
    const el = canvas.current;
    if (!el) return;
    const scene = new GenesisScene(el);
    const still = window.matchMedia("(prefers-reduced-motion: reduce)").matches;
    let stopped = false;
    let run = 0;
    let frame: number | undefined;
    let finish: ReturnType<typeof setTimeout> | undefined;

    const loop = () => {
      frame = undefined;
      if (stopped) return;
      scene.draw(performance.now());
      if (!still) frame = requestAnimationFrame(loop);
    };
    const redraw = () => {
      if (still || frame === undefined) {
        if (frame !== undefined) cancelAnimationFrame(frame);
        loop();
      }
    };
    const finishAt = (at: number) => {
      clearTimeout(finish);
      finish = setTimeout(() => !stopped && done.current(), Math.max(0, at - performance.now()));
    };
    const show = (identity: IdentityInfo, full: boolean) => {
      const now = performance.now();
      if (still) {
        scene.still(identity);
        finishAt(now + REPLAY_MS);
      } else {
        finishAt(full ? scene.full(identity, now) : scene.replay(identity, now));
      }
      redraw();
    };
    const generate = async () => {
      const mine = ++run;
      clearTimeout(finish);
      if (!still) scene.ambient(performance.now());
      redraw();
      let identity: IdentityInfo;
      try {
        identity = await generateIdentity();
      } catch (e) {
        if (stopped || mine !== run) return;
        console.error("generate_identity failed:", e);
        window.alert(GENERATION_FAILED);
        return;
      }
      if (!stopped && mine === run) show(identity, true);
    };

    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.shiftKey && e.key.toLowerCase() === "r") {
        e.preventDefault();
        e.stopPropagation();
        void generate();
      }
    };
    const onPointer = (e: PointerEvent) => scene.pointer(e.clientX, e.clientY, performance.now());
    const onResize = () => {
      scene.resize();
      redraw();
    };
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("pointermove", onPointer);
    window.addEventListener("resize", onResize);

    redraw();
    const first = ++run;
    getIdentity().then(
      (identity) => !stopped && first === run && show(identity, false),
      () => !stopped && first === run && void generate(),
    );

    return () => {
      stopped = true;
      clearTimeout(finish);
      if (frame !== undefined) cancelAnimationFrame(frame);
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("pointermove", onPointer);
      window.removeEventListener("resize", onResize);
    };
  }, []);

  return (
    <main class="genesis-screen">
      <canvas ref={canvas} class="genesis-canvas" role="img" aria-label="Identity glyph" />
    </main>
  );
}
