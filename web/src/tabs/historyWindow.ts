// The rows of a long list that are in view: offsets from measured (or estimated) heights, so that only
// those rows are rendered while the scroll height stays that of the whole list.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from "react";

/** Prefix sums of the row heights: offsets[i] is the top of row i, offsets[n] the whole height. */
export function rowOffsets(count: number, heightOf: (i: number) => number): Float64Array {
  const offsets = new Float64Array(count + 1);
  for (let i = 0; i < count; i++) offsets[i + 1] = offsets[i] + heightOf(i);
  return offsets;
}

/** The first row whose bottom lies below `y` (binary search over the offsets). */
export function rowAt(offsets: Float64Array, y: number): number {
  const n = offsets.length - 1;
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] <= y) lo = mid + 1;
    else hi = mid;
  }
  return Math.min(lo, Math.max(0, n - 1));
}

/** Rows [first, last] that overlap the band [top, bottom]; an empty range for an empty list. */
export function rowsInBand(offsets: Float64Array, top: number, bottom: number): [number, number] {
  const n = offsets.length - 1;
  if (n <= 0) return [0, -1];
  return [rowAt(offsets, Math.max(0, top)), rowAt(offsets, Math.max(0, bottom))];
}

export interface ListWindow {
  offsets: Float64Array;
  first: number;
  last: number;
  /** Ref callback for a rendered row: its height is measured and kept under its key. */
  measure(key: string): (el: HTMLElement | null) => void;
}

/** Windowing for the list in `scroller`: rows with the keys `keys`, `estimate` px each until measured. */
export function useListWindow(
  scroller: RefObject<HTMLElement | null>,
  keys: readonly string[],
  estimate: number,
  overscan: number,
): ListWindow {
  const heights = useRef(new Map<string, number>());
  const [version, setVersion] = useState(0);
  const [view, setView] = useState({ top: 0, height: 0 });
  const pending = useRef(false);

  // One re-render per frame for all measurements and scroll positions that arrived in it.
  const schedule = useCallback(() => {
    if (pending.current) return;
    pending.current = true;
    const run = () => {
      pending.current = false;
      const el = scroller.current;
      if (el) setView((v) => (v.top === el.scrollTop && v.height === el.clientHeight ? v : { top: el.scrollTop, height: el.clientHeight }));
      setVersion((n) => n + 1);
    };
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(run);
    else setTimeout(run, 0);
  }, [scroller]);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    setView({ top: el.scrollTop, height: el.clientHeight });
    const onScroll = () => schedule();
    el.addEventListener("scroll", onScroll, { passive: true });
    const ro = typeof ResizeObserver === "function" ? new ResizeObserver(() => schedule()) : null;
    ro?.observe(el);
    return () => {
      el.removeEventListener("scroll", onScroll);
      ro?.disconnect();
    };
  }, [scroller, schedule]);

  // Rows are measured whenever their size changes (wrapped text, an audio panel opening).
  const observers = useRef(new Map<string, { el: HTMLElement; ro: ResizeObserver | null }>());
  useEffect(() => {
    const all = observers.current;
    return () => {
      for (const { ro } of all.values()) ro?.disconnect();
      all.clear();
    };
  }, []);
  const callbacks = useRef(new Map<string, (el: HTMLElement | null) => void>());
  const measure = useCallback(
    (key: string) => {
      let cb = callbacks.current.get(key);
      if (cb) return cb;
      cb = (el: HTMLElement | null) => {
        const known = observers.current.get(key);
        if (known && known.el !== el) {
          known.ro?.disconnect();
          observers.current.delete(key);
        }
        if (!el) {
          callbacks.current.delete(key);
          return;
        }
        const record = () => {
          const h = el.getBoundingClientRect().height;
          if (h > 0 && Math.abs((heights.current.get(key) ?? -1) - h) > 0.5) {
            heights.current.set(key, h);
            schedule();
          }
        };
        record();
        const ro = typeof ResizeObserver === "function" ? new ResizeObserver(record) : null;
        ro?.observe(el);
        observers.current.set(key, { el, ro });
      };
      callbacks.current.set(key, cb);
      return cb;
    },
    [schedule],
  );

  const offsets = useMemo(
    () => rowOffsets(keys.length, (i) => heights.current.get(keys[i]) ?? estimate),
    // `version` counts the measurements that arrived.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [keys, estimate, version],
  );
  // Before the first layout (or without one) the window's height stands in for the viewport's.
  const height = view.height > 0 ? view.height : typeof window !== "undefined" ? window.innerHeight : 800;
  const [first, last] = rowsInBand(offsets, view.top - overscan, view.top + height + overscan);
  return { offsets, first, last, measure };
}
