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
