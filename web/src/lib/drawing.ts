// Where the machine has no GPU the shell draws the page without compositing and marks the root with
// data-drawing="cpu": every change on screen is then a repaint done on the CPU, so what updates on a
// clock updates together, on the same tenth of a second.

export function cpuDrawn(): boolean {
  return document.documentElement.dataset.drawing === "cpu";
}

export const TENTH_MS = 100;

/** Calls `f` at the next whole tenth of a second of the wall clock; the timer's id. */
export function atNextTenth(f: () => void): number {
  return window.setTimeout(f, TENTH_MS - (Date.now() % TENTH_MS));
}

// One timer for everything that changes on the tenths: each change made in its own task is painted in a
// repaint of its own, and every repaint has a fixed cost however little it covers. Run from one task, the
// level meter, the elapsed time and the sampled animations of a tenth share one repaint. Each one is due
// on the tenths that are whole multiples of its own period, and the timer wakes only when one is due.
type Tenthly = { run: () => void; period: () => number };
const tenthly = new Set<Tenthly>();
let tenthTimer = 0;

function armTenth(): void {
  window.clearTimeout(tenthTimer);
  tenthTimer = 0;
  if (tenthly.size === 0) return;
  const tenth = tenthNow();
  let next = Infinity;
  for (const t of tenthly) {
    const period = Math.max(1, Math.floor(t.period()));
    next = Math.min(next, (Math.floor(tenth / period) + 1) * period);
  }
  tenthTimer = window.setTimeout(runTenth, next * TENTH_MS - Date.now());
}

function runTenth(): void {
  tenthTimer = 0;
  const tenth = tenthNow();
  for (const t of [...tenthly]) {
    if (!tenthly.has(t) || tenth % Math.max(1, Math.floor(t.period())) !== 0) continue;
    try {
      t.run();
    } catch (err) {
      console.error("a tenth-of-a-second update threw", err);
    }
  }
  armTenth();
}

/**
 * Calls `f` on the wall clock's whole tenths that are multiples of `period()` tenths (every tenth by
 * default), in one task with all the others; ends on the returned call.
 */
export function everyTenth(f: () => void, period: () => number = () => 1): () => void {
  // Its own entry, so that the same function given twice is two independent subscriptions.
  const entry: Tenthly = { run: f, period };
  tenthly.add(entry);
  // Armed afresh on each subscription: a timer lost with its clock (a test's fake one) never leaves the
  // others waiting.
  armTenth();
  return () => {
    if (tenthly.delete(entry)) armTenth();
  };
}

/** Which tenth of the wall clock it is: whole tenths since the epoch. */
function tenthNow(): number {
  return Math.floor(Date.now() / TENTH_MS);
}

// The page's endless CSS animations, drawn on the CPU, are held and moved on the wall clock's tenths
// instead: each one keeps its keyframes, duration and easing, is sampled a few times a second, and
// all of them change in the same task, so in the same repaint, as the clocks above. A running CSS
// animation, even one with stepped timing, wakes the page at the display's rate. The page's own ones
// (the table below) are drawn as plain style changes of their element: moving a held animation to a
// new time costs the web view about twice as much per change as writing the same values. Any other
// endless animation is held paused and moved to the sampled time.

/** How often the endless animations are sampled: spinners (one turn) every tenth, the rest every third. */
export const SAMPLE_MS = 3 * TENTH_MS;
export const SPIN_SAMPLE_MS = TENTH_MS;

/** An animation's keyframes as numbers at offsets 0..1, and the style (CSS property names) they are written as. */
export type Frames = { at: number[]; values: number[][]; write(v: number[]): Record<string, string> };

const pulse = (low: number): Frames => ({
  at: [0, 0.5, 1],
  values: [[1], [low], [1]],
  write: ([o]) => ({ opacity: `${o}` }),
});

/** The keyframes of styles.css's endless animations, by name. */
export const DRAWN_FRAMES: Record<string, Frames> = {
  "pulse-opacity": pulse(0.3),
  "badge-pulse": pulse(0.6),
  pulse: pulse(0.5),
  spin: { at: [0, 1], values: [[0], [360]], write: ([d]) => ({ transform: `rotate(${d}deg)` }) },
  "confirm-pulse": {
    at: [0, 0.5, 1],
    values: [
      [0, 0x40 / 255],
      [4, 0x0d / 255],
      [0, 0x40 / 255],
    ],
    write: ([spread, alpha]) => ({ "box-shadow": `0 0 0 ${spread}px rgba(255, 92, 92, ${alpha})` }),
  },
  "recording-ring": {
    at: [0, 1],
    values: [
      [0.6, 1],
      [0, 1.6],
    ],
    write: ([o, k]) => ({ opacity: `${o}`, transform: `scale(${k})` }),
  },
  shimmer: { at: [0, 1], values: [[-200], [200]], write: ([x]) => ({ "background-position": `${x}% 0%` }) },
  "gradient-run": {
    at: [0, 1],
    values: [
      [0, 0],
      [300, 50],
    ],
    write: ([x, y]) => ({ "background-position": `${x}% ${y}%` }),
  },
};

function bezier(x1: number, y1: number, x2: number, y2: number): (x: number) => number {
  const at = (a: number, b: number, t: number) => 3 * a * t * (1 - t) ** 2 + 3 * b * t * t * (1 - t) + t ** 3;
  return (x) => {
    if (x <= 0 || x >= 1) return x <= 0 ? 0 : 1;
    // The curve's x grows with t: halve the interval until it is within a hair of x.
    let lo = 0;
    let hi = 1;
    for (let i = 0; i < 30; i++) {
      const mid = (lo + hi) / 2;
      if (at(x1, x2, mid) < x) lo = mid;
      else hi = mid;
    }
    return at(y1, y2, (lo + hi) / 2);
  };
}

/** A CSS timing function (the keywords and cubic-bezier()); anything else runs linearly. */
export function easing(text: string): (x: number) => number {
  const named: Record<string, [number, number, number, number]> = {
    ease: [0.25, 0.1, 0.25, 1],
    "ease-in": [0.42, 0, 1, 1],
    "ease-out": [0, 0, 0.58, 1],
    "ease-in-out": [0.42, 0, 0.58, 1],
  };
  const m = /^cubic-bezier\(([^)]*)\)$/.exec(text.trim());
  const p = m ? m[1].split(",").map(Number) : named[text.trim()];
  if (!p || p.length !== 4 || p.some((n) => !Number.isFinite(n))) return (x) => x;
  return bezier(p[0], p[1], p[2], p[3]);
}

/** The style of `frames` at `progress` (0..1) through an iteration, each stretch between keyframes eased. */
export function framesAt(frames: Frames, progress: number, ease: (x: number) => number): Record<string, string> {
  const { at, values } = frames;
  let i = 0;
  while (i < at.length - 2 && progress > at[i + 1]) i++;
  const f = ease(Math.min(1, Math.max(0, (progress - at[i]) / (at[i + 1] - at[i]))));
  return frames.write(values[i].map((v, k) => Number((v + (values[i + 1][k] - v) * f).toFixed(4))));
}

type Held = { origin: number; fast: boolean };

// One of the page's own animations, cancelled and drawn by writing its element's style.
type Drawn = {
  el: HTMLElement;
  name: string;
  frames: Frames;
  origin: number;
  duration: number;
  delay: number;
  ease: (x: number) => number;
  written: string[];
};

function endless(a: Animation): boolean {
  return a.effect?.getTiming().iterations === Infinity;
}

function nameOf(a: Animation): string | undefined {
  return (a as Partial<CSSAnimation>).animationName;
}

function spins(name: string | undefined): boolean {
  return name === "spin";
}

function stillAnimates(d: Drawn): boolean {
  if (!d.el.isConnected) return false;
  const names = getComputedStyle(d.el).animationName.split(",").map((n) => n.trim());
  return names.includes(d.name);
}

function release(d: Drawn): void {
  for (const key of d.written) d.el.style.removeProperty(key);
  d.el.style.removeProperty("transition");
}

function draw(d: Drawn, now: number): void {
  const t = now - d.origin - d.delay;
  const style = t < 0 || !(d.duration > 0) ? {} : framesAt(d.frames, (t % d.duration) / d.duration, d.ease);
  for (const key of d.written) if (!(key in style)) d.el.style.removeProperty(key);
  for (const [key, value] of Object.entries(style)) {
    if (d.el.style.getPropertyValue(key) !== value) d.el.style.setProperty(key, value);
  }
  d.written = Object.keys(style);
}

// Takes one of the page's own animations from the web view to draw it here; null when it is not one.
function take(a: Animation, now: number, drawn: Map<Animation, Drawn>): Drawn | null {
  const name = nameOf(a);
  const frames = name ? DRAWN_FRAMES[name] : undefined;
  const effect = a.effect as KeyframeEffect | null;
  const el = effect?.target;
  if (!name || !frames || !(el instanceof HTMLElement) || effect?.pseudoElement) return null;
  const timing = effect?.getTiming();
  const keyframes = typeof effect?.getKeyframes === "function" ? effect.getKeyframes() : [];
  // A CSS animation's timing function eases each stretch between its keyframes.
  const ease = keyframes[0]?.easing ?? getComputedStyle(el).animationTimingFunction;
  const d: Drawn = {
    el,
    name,
    frames,
    origin: now - (typeof a.currentTime === "number" ? a.currentTime : 0),
    duration: Number(timing?.duration) || 0,
    delay: Number(timing?.delay) || 0,
    ease: easing(ease),
    written: [],
  };
  // The same element's earlier run of the same animation gives way to this one.
  for (const [other, o] of drawn) if (o.el === el && o.name === name) drawn.delete(other);
  a.cancel();
  // Its own transitions would animate each written value at the display's rate.
  el.style.setProperty("transition", "none");
  drawn.set(a, d);
  return d;
}

/**
 * Holds and samples the document's endless animations until none is left, waking again when one
 * starts. The returned function stops it and lets the animations run on their own.
 */
export function sampleEndlessAnimations(doc: Document = document): () => void {
  if (typeof doc.getAnimations !== "function") return () => {};
  const held = new WeakMap<Animation, Held>();
  const drawn = new Map<Animation, Drawn>();
  let off: (() => void) | null = null;
  // Spinners held: sampled on every tenth; otherwise on every SAMPLE_MS-th one.
  let fast = true;

  const sleep = () => {
    off?.();
    off = null;
  };

  const sample = () => {
    const now = doc.timeline?.currentTime;
    if (typeof now !== "number") return sleep();
    let any = false;
    fast = false;
    for (const [a, d] of drawn) {
      if (!stillAnimates(d)) {
        release(d);
        drawn.delete(a);
      }
    }
    for (const a of doc.getAnimations()) {
      if (!endless(a)) continue;
      if (take(a, now, drawn)) continue;
      let h = held.get(a);
      // New, or played again by someone else: hold it from where it is.
      if (!h || a.playState === "running") {
        const at = typeof a.currentTime === "number" ? a.currentTime : 0;
        h = { origin: now - at, fast: spins(nameOf(a)) };
        held.set(a, h);
        a.pause();
      }
      a.currentTime = now - h.origin;
      any = true;
      fast ||= h.fast;
    }
    for (const d of drawn.values()) {
      draw(d, now);
      any = true;
      fast ||= spins(d.name);
    }
    if (!any) sleep();
  };

  const wake = () => {
    // The first sample is at the next tenth, whichever it is.
    fast = true;
    if (!off) off = everyTenth(sample, () => (fast ? SPIN_SAMPLE_MS : SAMPLE_MS) / TENTH_MS);
  };

  doc.addEventListener("animationstart", wake, true);
  wake();
  return () => {
    doc.removeEventListener("animationstart", wake, true);
    sleep();
    for (const a of doc.getAnimations()) if (held.has(a) && a.playState === "paused") a.play();
    for (const [a, d] of drawn) {
      release(d);
      if (d.el.isConnected) a.play();
    }
    drawn.clear();
  };
}
