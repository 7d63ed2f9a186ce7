import { act, render } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { toggleRecording } from "../app/toggleRecording";
import { useDictationHistoryStore } from "../stores/dictationHistoryStore";
import { SILENT_MIC_TEXT, limitText, useDictationStore } from "../stores/dictationStore";
import { FALLBACK_SETTINGS, useSettingsStore } from "../stores/settingsStore";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import type { HistoryEntry } from "../types";
import { LevelMeter, levelValue, pushLevel } from "./LevelMeter";
import { deliverTranscription, onLimitReached, onLimitTranscribing } from "./recorder";

const entry = (over: Partial<HistoryEntry> = {}): HistoryEntry => ({
  id: "e1",
  text: "hello",
  created_at: "2026-12-19T18:40:54Z",
  duration_ms: 1200,
  audio_path: "/d/rec/e1.flac",
  waveform: null,
  error: null,
  ...over,
});

const flush = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
});

const setCloud = (on: boolean) =>
  useSettingsStore.setState({
    settings: { ...FALLBACK_SETTINGS, cloud_provider: on ? "groq" : "none" },
    hasCloudApiKey: on,
  });

let fake: FakeBridge;
beforeEach(() => {
  fake = installFakeBridge();
  useDictationStore.setState({ mic: { granted: true, checked: true } });
});

describe("recorder", () => {
  it("starts, stops and keeps the successful entry as latest", async () => {
    useDictationStore.setState({ error: "old", errorKind: "generic" });
    fake.on("stop_recording", { entry: entry() });
    await useDictationStore.getState().start();
    let s = useDictationStore.getState();
    expect(s.recordState).toBe("recording");
    expect(s.recordStartedAt).not.toBeNull();
    expect(s.error).toBeNull();

    const done = await s.toggle();
    s = useDictationStore.getState();
    expect(done?.id).toBe("e1");
    expect(s).toMatchObject({ recordState: "idle", transcribeStartedAt: null, recordStartedAt: null });
    expect(s.latest?.id).toBe("e1");
  });

  it.each([
    ["boom CLOUD_UNREACHABLE here", "cloud_unreachable"],
    ["Too long for Groq", "transcription_failed"],
  ])("a returned entry with error %s shows kind %s and leaves latest", async (err, kind) => {
    const before = entry({ id: "old" });
    useDictationStore.setState({ recordState: "recording", latest: before });
    fake.on("stop_recording", { entry: entry({ error: err, text: "" }) });
    const got = await useDictationStore.getState().stop();
    expect(got?.error).toBe(err);
    expect(useDictationStore.getState()).toMatchObject({ recordState: "idle", error: err, errorKind: kind, latest: before });
  });

  it.each([
    ["not recording", { error: null, mic: { granted: true, checked: true } }],
    ["MIC_OPEN_FAILED: no device", { error: null, mic: { granted: false, checked: true } }],
    ["MIC_SILENT", { error: null, mic: { granted: false, checked: true } }],
    ["empty recording", { error: "empty recording", errorKind: "generic" }],
  ])("a stop failing with %s", async (text, expected) => {
    useDictationStore.setState({ recordState: "recording", recordStartedAt: 1 });
    fake.fail("stop_recording", text);
    expect(await useDictationStore.getState().stop()).toBeNull();
    expect(useDictationStore.getState()).toMatchObject({ recordState: "idle", recordStartedAt: null, transcribeStartedAt: null, ...expected });
  });

  it("a silent microphone at start: text in cloud mode, mic state in local mode", async () => {
    fake.fail("start_recording", "MIC_SILENT");
    setCloud(true);
    await useDictationStore.getState().start();
    expect(useDictationStore.getState()).toMatchObject({ recordState: "idle", error: SILENT_MIC_TEXT, errorKind: "generic" });

    setCloud(false);
    await useDictationStore.getState().start();
    expect(useDictationStore.getState()).toMatchObject({ error: null, mic: { granted: false, checked: true } });

    fake.fail("start_recording", "already recording");
    await useDictationStore.getState().start();
    expect(useDictationStore.getState().error).toBe("already recording");
  });

  it("the hotkey toggle is ignored while transcribing, and a finished one lands in history", async () => {
    useDictationStore.setState({ recordState: "transcribing" });
    await toggleRecording();
    expect(fake.count("start_recording") + fake.count("stop_recording")).toBe(0);

    useDictationStore.setState({ recordState: "recording" });
    fake.on("stop_recording", { entry: entry({ error: "failed", text: "" }) });
    await toggleRecording();
    await flush();
    expect(useDictationHistoryStore.getState().entries.map((e) => e.id)).toEqual(["e1"]);
    // A failed entry is neither copied nor announced.
    expect(fake.count("plugin:clipboard-manager|write_text")).toBe(0);
    expect(fake.count("native_notify")).toBe(0);
  });
});

describe("delivering a dictation", () => {
  const notified = () => fake.callsOf("native_notify").map((c) => c.args);

  it.each([
    { auto_copy: true, copyFails: false, title: "Copied to clipboard · 1 word" },
    { auto_copy: true, copyFails: true, title: "Transcribed · 1 word" },
    { auto_copy: false, copyFails: false, title: "Transcribed · 1 word" },
  ])("auto_copy $auto_copy, copy failing $copyFails → $title", async ({ auto_copy, copyFails, title }) => {
    useSettingsStore.setState({ settings: { ...FALLBACK_SETTINGS, auto_copy } });
    if (copyFails) fake.fail("plugin:clipboard-manager|write_text", "denied");
    await deliverTranscription(entry());
    await flush();
    expect(fake.count("plugin:clipboard-manager|write_text")).toBe(auto_copy ? 1 : 0);
    expect(notified()).toEqual([{ title, body: "hello" }]);
  });

  it("cuts a long body to 77 characters and an ellipsis, keeps 80", async () => {
    const eighty = "a".repeat(80);
    const long = `${"b".repeat(76)}  ${"c".repeat(10)}`;
    await deliverTranscription(entry({ text: eighty }));
    await deliverTranscription(entry({ text: long }));
    await flush();
    expect(notified().map((a) => a.body)).toEqual([eighty, `${"b".repeat(76)}…`]);
  });

  it("says nothing with notify_on_done off", async () => {
    useSettingsStore.setState({ settings: { ...FALLBACK_SETTINGS, notify_on_done: false } });
    await deliverTranscription(entry());
    await flush();
    expect(fake.count("native_notify")).toBe(0);
  });
});

describe("recording limit", () => {
  it.each([
    [null, "disk full", " It couldn't be saved: disk full"],
    [entry({ error: "x", text: "" }), null, " It's in History, but it couldn't be transcribed. Press Retry there."],
    [entry(), null, " The text is in History."],
    [null, null, " Nothing was heard, so nothing was saved."],
  ])("limitText(%o, %o)", (e, err, tail) => {
    expect(limitText(e, err)).toBe(`Recording stopped at the 2-hour limit.${tail}`);
  });

  it.each([
    [entry(), "Ended early.", "Ended early. The text is in History."],
    [entry({ error: "x", text: "" }), "Ended early.", "Ended early. It's in History, but it couldn't be transcribed. Press Retry there."],
  ])("an early end says why beside the entry (%o, %o)", (e, err, text) => {
    expect(limitText(e, err)).toBe(text);
  });

  it("follows the native stop: transcribing, then idle with the text, history and a notice", async () => {
    useDictationStore.setState({ recordState: "recording", recordStartedAt: 5 });
    onLimitTranscribing();
    expect(useDictationStore.getState()).toMatchObject({ recordState: "transcribing", recordStartedAt: null });

    onLimitReached({ entry: entry(), error: null });
    await flush();
    const s = useDictationStore.getState();
    expect(s).toMatchObject({ recordState: "idle", transcribeStartedAt: null, errorKind: "generic", latest: null });
    expect(s.error).toBe("Recording stopped at the 2-hour limit. The text is in History.");
    expect(useDictationHistoryStore.getState().entries).toHaveLength(1);
    expect(fake.count("plugin:clipboard-manager|write_text")).toBe(0);
    expect(fake.callsOf("native_notify")[0].args).toEqual({ title: "Recording stopped at 2 hours", body: s.error });
  });

  it("with nothing heard leaves the history unchanged", () => {
    onLimitReached({ entry: null, error: null });
    expect(useDictationHistoryStore.getState().entries).toEqual([]);
  });
});

describe("level meter", () => {
  it.each([
    [0, 0],
    [Number.NaN, 0],
    [0.001, 0],
    [1, 1],
    [2, 1],
  ])("level %s gives %s", (level, value) => {
    expect(levelValue(level)).toBe(value);
  });

  it("maps −20 dBFS near 0.636 and falls smoothly", () => {
    expect(levelValue(0.1)).toBeCloseTo(0.636, 3);
    let h = pushLevel(new Array(24).fill(0), 1);
    h = pushLevel(h, 0);
    expect(h.slice(0, 2)).toEqual([0.55, 1]);
    h = pushLevel(h, 0);
    expect(h[0]).toBeCloseTo(0.3025);
    expect(h).toHaveLength(24);
  });

  it("drawn on the CPU, asks for the level on the tenths of the clock, not at every frame", async () => {
    document.documentElement.dataset.drawing = "cpu";
    vi.useFakeTimers({ now: 5_030 });
    const frames = vi.spyOn(window, "requestAnimationFrame");
    fake.on("recording_level", 0.2);
    try {
      const view = render(<LevelMeter />);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(69);
      });
      expect(fake.count("recording_level")).toBe(0);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1);
      });
      expect(fake.count("recording_level")).toBe(1);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1_000);
      });
      expect(fake.count("recording_level")).toBe(11);
      expect(frames).not.toHaveBeenCalled();
      view.unmount();
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1_000);
      });
      expect(fake.count("recording_level")).toBe(11);
    } finally {
      frames.mockRestore();
      vi.useRealTimers();
      delete document.documentElement.dataset.drawing;
    }
  });
  it("drawn on the CPU, shows the elapsed time on the meter's tenths in a box as wide as its text", async () => {
    const { DictateTab } = await import("./DictateTab");
    document.documentElement.dataset.drawing = "cpu";
    vi.useFakeTimers({ now: 5_030 });
    fake.on("recording_level", 0.2);
    useDictationStore.setState({ recordState: "recording", recordStartedAt: 5_000 });
    try {
      const view = render(<DictateTab />);
      const clock = view.container.querySelector("span.font-mono") as HTMLSpanElement;
      expect(clock.textContent).toBe("0:00.0");
      await act(async () => {
        await vi.advanceTimersByTimeAsync(70);
      });
      expect([clock.textContent, fake.count("recording_level")]).toEqual(["0:00.1", 1]);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(60_000);
      });
      expect([clock.textContent, clock.style.width]).toEqual(["1:00.1", "6ch"]);
      view.unmount();
    } finally {
      vi.useRealTimers();
      delete document.documentElement.dataset.drawing;
      useDictationStore.setState({ recordState: "idle", recordStartedAt: null });
    }
  });
});

describe("Dictate tab", () => {
  it("enables the record button by mode and shows the chosen error banner", async () => {
    const { render, screen } = await import("@testing-library/react");
    const { DictateTab } = await import("./DictateTab");
    useDictationStore.setState({ server: { ready: false, port: 0 }, mic: { granted: false, checked: true } });
    render(<DictateTab />);
    expect(screen.getByRole("button", { name: "Start recording" })).toBeDisabled();
    expect(screen.getByText("Microphone access required")).toBeInTheDocument();

    act(() => setCloud(true));
    expect(screen.getByRole("button", { name: "Start recording" })).toBeEnabled();
    expect(screen.queryByText("Microphone access required")).toBeNull();

    act(() => useDictationStore.getState().setError("x CLOUD_UNREACHABLE", "cloud_unreachable"));
    expect(screen.getByText("Groq Cloud is unreachable")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Switch to local engine" })).toBeInTheDocument();

    act(() => useDictationStore.getState().setError("Groq said no. Too long for Groq", "transcription_failed"));
    expect(screen.getByText("Transcription failed")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Switch to local engine" })).toBeNull();
  });

  it("takes the failure banner away once a Retry of that entry succeeds, and only then", async () => {
    const { render, screen } = await import("@testing-library/react");
    const userEvent = (await import("@testing-library/user-event")).default;
    const { DictateTab } = await import("./DictateTab");
    setCloud(true);
    const failed = entry({ id: "f1", text: "", error: "Groq returned 503" });
    fake
      .on("stop_recording", { entry: failed })
      .on("retranscribe_entry", { entry: { ...failed, text: "at last", error: null } })
      .on("get_history_disk_usage", null);
    render(<DictateTab />);
    await act(async () => {
      await useDictationStore.getState().start();
      const done = await useDictationStore.getState().stop();
      if (done) useDictationHistoryStore.getState().prepend(done);
    });
    expect(screen.getByText("Transcription failed")).toBeInTheDocument();

    // A re-transcription of some other entry leaves the banner.
    act(() => useDictationHistoryStore.getState().update(entry({ id: "other" })));
    expect(screen.getByText("Transcription failed")).toBeInTheDocument();

    await userEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(await screen.findByText("at last")).toBeInTheDocument();
    expect(screen.queryByText("Transcription failed")).toBeNull();
  });
});
