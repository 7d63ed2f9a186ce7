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

// The page's endless CSS animations, drawn on the CPU, are held paused and moved on the wall clock's
// tenths instead: each one keeps its keyframes, duration and easing, is sampled a few times a second,
// and all of them change in the same task, so in the same repaint, as the clocks above. A running CSS
// animation, even one with stepped timing, wakes the page at the display's rate; a paused one costs
// nothing between samples.

/** How often the endless animations are sampled: spinners (one turn) every tenth, the rest every third. */
export const SAMPLE_MS = 3 * TENTH_MS;
export const SPIN_SAMPLE_MS = TENTH_MS;

type Held = { origin: number; fast: boolean };

function endless(a: Animation): boolean {
  return a.effect?.getTiming().iterations === Infinity;
}

function spins(a: Animation): boolean {
  const name = (a as Partial<CSSAnimation>).animationName;
  return name === "spin";
}

/**
 * Holds and samples the document's endless animations until none is left, waking again when one
 * starts. The returned function stops it and lets the held animations run on their own.
 */
export function sampleEndlessAnimations(doc: Document = document): () => void {
  if (typeof doc.getAnimations !== "function") return () => {};
  const held = new WeakMap<Animation, Held>();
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
    for (const a of doc.getAnimations()) {
      if (!endless(a)) continue;
      let h = held.get(a);
      // New, or played again by someone else: hold it from where it is.
      if (!h || a.playState === "running") {
        const at = typeof a.currentTime === "number" ? a.currentTime : 0;
        h = { origin: now - at, fast: spins(a) };
        held.set(a, h);
        a.pause();
      }
      a.currentTime = now - h.origin;
      any = true;
      fast ||= h.fast;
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
  };
}
