import { afterEach, describe, expect, it, vi } from "vitest";
import { DRAWN_FRAMES, SAMPLE_MS, SPIN_SAMPLE_MS, easing, framesAt, sampleEndlessAnimations } from "./drawing";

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
    // A cancelled animation is no longer the document's.
    getAnimations() {
      return this.animations.filter((a) => (a.playState as string) !== "idle");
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

// One of the page's own animations on a real element: what the web view gives the sampler.
class FakeCssAnimation {
  playState: "running" | "paused" | "idle" = "running";
  currentTime: number | null = 0;
  cancelled = 0;
  played = 0;
  constructor(
    public animationName: string,
    public el: HTMLElement,
    private timing: { duration: number; delay?: number },
    private ease = "linear",
  ) {
    el.style.setProperty("animation-name", animationName);
  }
  get effect() {
    return {
      target: this.el,
      pseudoElement: null,
      getTiming: () => ({ iterations: Infinity, delay: 0, ...this.timing }),
      getKeyframes: () => [{ easing: this.ease }],
    };
  }
  cancel() {
    this.cancelled++;
    this.playState = "idle";
    this.currentTime = null;
  }
  play() {
    this.played++;
    this.playState = "running";
  }
}

describe("drawing the page's own endless animations", () => {
  it.each([
    ["linear", 0.25, 0.25],
    ["ease-in-out", 0.5, 0.5],
    ["cubic-bezier(0.4, 0, 0.6, 1)", 0.5, 0.5],
    ["ease-in-out", 0.1, 0.0198],
    ["ease-out", 0.5, 0.6846],
    ["steps(4)", 0.3, 0.3],
  ])("eases %s at %s to %s", (text, x, y) => {
    expect(easing(text)(x)).toBeCloseTo(y, 3);
  });

  it.each([
    ["pulse-opacity", 0, { opacity: "1" }],
    ["pulse-opacity", 0.25, { opacity: "0.65" }],
    ["pulse-opacity", 0.5, { opacity: "0.3" }],
    ["pulse-opacity", 0.75, { opacity: "0.65" }],
    ["recording-ring", 0.5, { opacity: "0.3", transform: "scale(1.3)" }],
    ["spin", 0.25, { transform: "rotate(90deg)" }],
    ["confirm-pulse", 0.25, { "box-shadow": "0 0 0 2px rgba(255, 92, 92, 0.151)" }],
    ["shimmer", 0.75, { "background-position": "100% 0%" }],
    ["gradient-run", 0.5, { "background-position": "150% 25%" }],
  ])("%s at %s, each stretch between keyframes eased on its own", (name, progress, style) => {
    const ease = name === "pulse-opacity" || name === "confirm-pulse" ? easing("ease-in-out") : (x: number) => x;
    expect(framesAt(DRAWN_FRAMES[name], progress, ease)).toEqual(style);
  });

  it("cancels the web view's animation and writes its element's style on the samples, until the element stops animating", () => {
    const { doc, advance, stop } = setup();
    const el = document.createElement("span");
    el.style.setProperty("transition", "opacity 0.2s");
    document.body.appendChild(el);
    const pulse = new FakeCssAnimation("pulse-opacity", el, { duration: 1200 });
    pulse.currentTime = 300;
    doc.startAnimation(pulse as unknown as FakeAnimation);
    advance(100);
    // At 300 ms of 1,200 on the first sample; the transition would animate each write.
    expect(pulse.cancelled).toBe(1);
    expect([el.style.opacity, el.style.transition]).toEqual(["0.65", "none"]);
    const ease = easing("linear");
    const seen = new Set<string>();
    for (let i = 0; i < 12; i++) {
      advance(SAMPLE_MS / 2);
      // Where it would be running at the last multiple of SAMPLE_MS on the wall clock (the timeline
      // is 5 s behind it; the animation was at 300 ms when the timeline was at 5,100 ms).
      const sampled = Math.floor(Date.now() / SAMPLE_MS) * SAMPLE_MS - 5_000;
      const { opacity } = framesAt(DRAWN_FRAMES["pulse-opacity"], ((sampled - 4_800) % 1200) / 1200, ease);
      expect(el.style.opacity).toBe(opacity);
      seen.add(el.style.opacity);
    }
    expect(seen.size).toBeGreaterThan(2);

    el.style.removeProperty("animation-name");
    advance(SAMPLE_MS);
    expect([el.style.opacity, el.style.transition]).toEqual(["", ""]);
    expect(vi.getTimerCount()).toBe(0);
    stop();
    expect(pulse.played).toBe(0);
    el.remove();
  });

  it("waits out a delay, and gives the animation back on stop", () => {
    const { doc, advance, stop } = setup();
    const el = document.createElement("span");
    document.body.appendChild(el);
    const ring = new FakeCssAnimation("recording-ring", el, { duration: 1600, delay: 800 });
    doc.startAnimation(ring as unknown as FakeAnimation);
    advance(100);
    expect(el.style.transform).toBe("");
    advance(600);
    expect(el.style.transform).toBe("");
    advance(400);
    // 200 ms into its first run of 1,600.
    expect([el.style.transform, el.style.opacity]).toEqual(["scale(1.075)", "0.525"]);
    stop();
    expect([ring.played, el.style.transform, el.style.opacity]).toEqual([1, "", ""]);
    el.remove();
  });
});
