import { afterEach, describe, expect, it, vi } from "vitest";
import { atNextTenth, cpuDrawn, everyTenth } from "./drawing";

afterEach(() => {
  vi.useRealTimers();
  delete document.documentElement.dataset.drawing;
});

describe("drawing on the CPU", () => {
  it("is what the shell marks the root with", () => {
    expect(cpuDrawn()).toBe(false);
    document.documentElement.dataset.drawing = "cpu";
    expect(cpuDrawn()).toBe(true);
  });

  it.each([
    [1_000, 100],
    [1_037, 63],
    [1_099, 1],
  ])("at %i ms the next tenth is %i ms away", (now, wait) => {
    vi.useFakeTimers({ now });
    const f = vi.fn();
    atNextTenth(f);
    vi.advanceTimersByTime(wait - 1);
    expect(f).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(f).toHaveBeenCalledTimes(1);
    expect(Date.now() % 100).toBe(0);
  });

  it("runs everything on the tenths from one timer, so their changes share a repaint", () => {
    vi.useFakeTimers({ now: 2_050 });
    const seen: string[] = [];
    const offMeter = everyTenth(() => seen.push(`meter ${Date.now()}`));
    const offClock = everyTenth(() => seen.push(`clock ${Date.now()}`));
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(200);
    expect(seen).toEqual(["meter 2100", "clock 2100", "meter 2200", "clock 2200"]);
    offMeter();
    vi.advanceTimersByTime(100);
    expect(seen.slice(4)).toEqual(["clock 2300"]);
    offClock();
    offClock();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("wakes only on the tenths someone is due: a slower one on its own multiples, in the same task", () => {
    vi.useFakeTimers({ now: 2_050 });
    const seen: string[] = [];
    const offSlow = everyTenth(() => seen.push(`slow ${Date.now()}`), () => 3);
    vi.advanceTimersByTime(400);
    expect(seen).toEqual(["slow 2100", "slow 2400"]);
    expect(vi.getTimerCount()).toBe(1);
    const offFast = everyTenth(() => seen.push(`fast ${Date.now()}`));
    vi.advanceTimersByTime(300);
    expect(seen.slice(2)).toEqual(["fast 2500", "fast 2600", "slow 2700", "fast 2700"]);
    offFast();
    offSlow();
    expect(vi.getTimerCount()).toBe(0);
  });
});
