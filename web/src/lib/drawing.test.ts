import { afterEach, describe, expect, it, vi } from "vitest";
import { atNextTenth, cpuDrawn } from "./drawing";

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
});
