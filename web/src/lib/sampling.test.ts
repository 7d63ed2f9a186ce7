import { afterEach, describe, expect, it, vi } from "vitest";
import { SAMPLE_MS, SPIN_SAMPLE_MS, sampleEndlessAnimations } from "./drawing";

// A stand-in for the document's animations: what the sampler reads and sets.
class FakeAnimation {
  playState: "running" | "paused" = "running";
  currentTime: number | null = 0;
  constructor(
    public animationName: string,
    private iterations: number,
  ) {}
  effect = { getTiming: () => ({ iterations: this.iterations }) };
  pause() {
    this.playState = "paused";
  }
  play() {
    this.playState = "running";
  }
}

function fakeDocument(start: number) {
  const listeners = new Set<() => void>();
  const doc = {
    animations: [] as FakeAnimation[],
    timeline: { currentTime: start },
    getAnimations() {
      return this.animations;
    },
    addEventListener: (_: string, f: () => void) => listeners.add(f),
    removeEventListener: (_: string, f: () => void) => listeners.delete(f),
    startAnimation(a: FakeAnimation) {
      doc.animations.push(a);
      listeners.forEach((f) => f());
    },
  };
  return doc;
}

// Samplers share the page's one tenth clock: each test stops its own.
const running: Array<() => void> = [];
afterEach(() => {
  running.splice(0).forEach((stop) => stop());
  vi.useRealTimers();
});

function setup(now = 10_000) {
  vi.useFakeTimers({ now });
  const doc = fakeDocument(5_000);
  // The document's timeline runs with the wall clock, a millisecond at a time.
  const advance = (ms: number) => {
    for (let i = 0; i < ms; i++) {
      doc.timeline.currentTime += 1;
      vi.advanceTimersByTime(1);
    }
  };
  const stop = sampleEndlessAnimations(doc as unknown as Document);
  running.push(stop);
  return { doc, advance, stop };
}

describe("sampling the endless animations", () => {
  it("holds an endless animation and moves it on the wall clock's fifths, keeping its phase", () => {
    const { doc, advance } = setup();
    const pulse = new FakeAnimation("pulse-opacity", Infinity);
    pulse.currentTime = 40;
    doc.startAnimation(pulse);
    advance(100);
    expect(pulse.playState).toBe("paused");
    expect(pulse.currentTime).toBe(40);
    const seen = new Set<number>();
    const expected = new Set<number>();
    for (let i = 0; i < 10; i++) {
      advance(SAMPLE_MS / 2);
      seen.add(pulse.currentTime ?? NaN);
      // Moved only at the wall clock's multiples of SAMPLE_MS, to where it would be running.
      expected.add(40 + Math.floor(Date.now() / SAMPLE_MS) * SAMPLE_MS - 10_100);
    }
    expect(seen).toEqual(expected);
    expect(seen.size).toBe(5);
  });

  it("samples spinners every tenth, and leaves finite animations running", () => {
    const { doc, advance } = setup();
    const spin = new FakeAnimation("spin", Infinity);
    const entry = new FakeAnimation("pop-in", 1);
    doc.startAnimation(spin);
    doc.startAnimation(entry);
    advance(100);
    const t = spin.currentTime ?? NaN;
    advance(SPIN_SAMPLE_MS);
    expect(spin.currentTime).toBe(t + SPIN_SAMPLE_MS);
    expect(entry.playState).toBe("running");
  });

  it("sleeps once none is left, wakes when one starts, and takes back one played again", () => {
    const { doc, advance, stop } = setup();
    doc.startAnimation(new FakeAnimation("shimmer", Infinity));
    advance(100);
    doc.animations = [];
    advance(SAMPLE_MS);
    expect(vi.getTimerCount()).toBe(0);

    const ring = new FakeAnimation("recording-ring", Infinity);
    doc.startAnimation(ring);
    advance(100);
    expect(ring.playState).toBe("paused");
    ring.play();
    ring.currentTime = 700;
    advance(SAMPLE_MS);
    expect(ring.playState).toBe("paused");
    expect(ring.currentTime).toBe(700);

    stop();
    expect(ring.playState).toBe("running");
    expect(vi.getTimerCount()).toBe(0);
  });
});
