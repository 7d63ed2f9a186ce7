// The live level meter of a recording: polls "recording_level" at most every 33 ms (drawn on the CPU:
// once a tenth) while the document is visible and draws 47 mirrored bars, newest level at the centre.
import { useEffect, useRef } from "react";
import { commands } from "../commands";
import { cx } from "../components";
import { TENTH_MS, cpuDrawn, everyTenth } from "../lib/drawing";

export const METER_FLOOR_DB = -55;
export const METER_RELEASE = 0.55;
export const METER_HISTORY = 24;
export const METER_BARS = 2 * METER_HISTORY - 1;
const BAR_GAP = 3;
const POLL_MS = 33;

/** Maps a peak level (full scale 1.0) to 0..1 on a −55 dB..0 dB scale. */
export function levelValue(level: number): number {
  if (!(level > 0)) return 0;
  const db = 20 * Math.log10(level);
  return Math.min(1, Math.max(0, (db - METER_FLOOR_DB) / -METER_FLOOR_DB));
}

/** Pushes a value: rises at once, falls smoothly. Index 0 is the newest. */
export function pushLevel(history: number[], v: number): number[] {
  const old = history[0] ?? 0;
  const next = v >= old ? v : old * METER_RELEASE + v * (1 - METER_RELEASE);
  return [next, ...history.slice(0, METER_HISTORY - 1)];
}

function cssColor(name: string, fallback: string): string {
  const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return v || fallback;
}

export function LevelMeter({ className }: { className?: string }) {
  const canvasRef = useRef<HTMLCanvasElement | null>(null);

  useEffect(() => {
    const canvas = canvasRef.current;
    const ctx = canvas?.getContext?.("2d") ?? null;
    if (!canvas) return;
    let values = new Array<number>(METER_HISTORY).fill(0);
    let width = 0;
    let height = 0;
    let gradient: CanvasGradient | null = null;
    let dirty = true;
    let inFlight = false;
    let lastPoll = -Infinity;
    let alive = true;
    // Drawn on the CPU, the meter moves ten times a second, in the same task as the elapsed time and the
    // sampled animations (one repaint a tenth), instead of at every display frame.
    const cpu = cpuDrawn();
    const pollMs = cpu ? TENTH_MS / 2 : POLL_MS;

    const measure = () => {
      const rect = canvas.getBoundingClientRect();
      const ratio = Math.round(window.devicePixelRatio || 1) || 1;
      width = rect.width;
      height = rect.height;
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
      if (ctx) {
        ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
        gradient = ctx.createLinearGradient(0, 0, width, 0);
        gradient.addColorStop(0, cssColor("--color-teal", "#4ff0d8"));
        gradient.addColorStop(0.5, cssColor("--color-pink", "#ff3ea5"));
        gradient.addColorStop(1, cssColor("--color-violet", "#b14dff"));
      }
      dirty = true;
    };

    const draw = () => {
      if (!ctx || !gradient) return;
      ctx.clearRect(0, 0, width, height);
      const q = width / METER_BARS;
      const w = Math.max(2, q - BAR_GAP);
      const c = height / 2;
      // Each bar is a vertical line of width w with round caps, filled as the rounded box it covers:
      // the same pixels, without stroking 47 lines on every frame.
      const rounded = typeof ctx.roundRect === "function";
      ctx.beginPath();
      for (let i = 0; i < METER_BARS; i++) {
        const d = Math.abs(i - (METER_HISTORY - 1));
        const t = 1 - (d / METER_HISTORY) * 0.55;
        const h = Math.max(1, values[d] * t * (c - w));
        const x = q * i + q / 2;
        if (rounded) {
          ctx.roundRect(x - w / 2, c - h - w / 2, w, 2 * h + w, w / 2);
        } else {
          ctx.moveTo(x, c - h);
          ctx.lineTo(x, c + h);
        }
      }
      if (rounded) {
        ctx.fillStyle = gradient;
        ctx.fill();
        return;
      }
      ctx.lineWidth = w;
      ctx.lineCap = "round";
      ctx.strokeStyle = gradient;
      ctx.stroke();
    };

    const tick = (now: number) => {
      if (!inFlight && now - lastPoll >= pollMs && !document.hidden) {
        inFlight = true;
        lastPoll = now;
        commands.recordingLevel().then(
          (level) => {
            if (!alive) return;
            values = pushLevel(values, levelValue(level));
            dirty = true;
          },
          () => {
            // A failed poll is skipped.
          },
        ).finally(() => {
          inFlight = false;
        });
      }
      if (dirty) {
        dirty = false;
        draw();
      }
    };

    measure();
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => measure());
    observer?.observe(canvas);
    let frame = 0;
    const everyFrame = (now: number) => {
      tick(now);
      frame = requestAnimationFrame(everyFrame);
    };
    const stop = cpu ? everyTenth(() => tick(performance.now())) : null;
    if (!cpu) frame = requestAnimationFrame(everyFrame);
    return () => {
      alive = false;
      if (stop) stop();
      else cancelAnimationFrame(frame);
      observer?.disconnect();
    };
  }, []);

  return <canvas ref={canvasRef} aria-hidden="true" className={cx("h-[48px] min-w-0 flex-1", className)} />;
}
