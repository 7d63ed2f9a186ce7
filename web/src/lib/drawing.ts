// Where the machine has no GPU the shell draws the page without compositing and marks the root with
// data-drawing="cpu": every change on screen is then a repaint done on the CPU, so what updates on a
// clock updates together, on the same tenth of a second.

export function cpuDrawn(): boolean {
  return document.documentElement.dataset.drawing === "cpu";
}

export const TENTH_MS = 100;

/** Calls `f` at the next whole multiple of `period` ms of the wall clock; the timer's id. */
function atNext(period: number, f: () => void): number {
  return window.setTimeout(f, period - (Date.now() % period));
}

/** Calls `f` at the next whole tenth of a second of the wall clock; the timer's id. */
export function atNextTenth(f: () => void): number {
  return atNext(TENTH_MS, f);
}

// The page's endless CSS animations, drawn on the CPU, are held paused and moved on the wall clock's
// tenths instead: each one keeps its keyframes, duration and easing, is sampled a few times a second,
// and all of them change in the same repaints as the clocks above. A running CSS animation, even one
// with stepped timing, wakes the page at the display's rate; a paused one costs nothing between samples.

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
  let timer = 0;

  const sample = () => {
    timer = 0;
    const now = doc.timeline?.currentTime;
    if (typeof now !== "number") return;
    let any = false;
    let fast = false;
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
    if (any) timer = atNext(fast ? SPIN_SAMPLE_MS : SAMPLE_MS, sample);
  };

  const wake = () => {
    if (!timer) timer = atNextTenth(sample);
  };

  doc.addEventListener("animationstart", wake, true);
  wake();
  return () => {
    doc.removeEventListener("animationstart", wake, true);
    window.clearTimeout(timer);
    timer = 0;
    for (const a of doc.getAnimations()) if (held.has(a) && a.playState === "paused") a.play();
  };
}
