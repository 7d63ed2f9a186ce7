import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { useFilesStore, toTranscriptMeta } from "../stores/filesStore";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import type { Transcript } from "../types";
import { clockTimestamp, downloadText, exportFileName, srtTimestamp, toJson, toPlainText, toSrt } from "./exports";
import { TranscriptCard } from "./TranscriptCard";
import { EmptyState, Waveform, axisTicks } from "./Waveform";

const transcript = (over: Partial<Transcript> = {}): Transcript => ({
  id: "t1",
  filename: "talk.mp3",
  language: "en",
  duration_ms: 3_730_000,
  created_at: "2026-01-02T10:00:00Z",
  engine: "local",
  segments: [
    { start_ms: 0, end_ms: 1500, text: "Hello there.", words: [{ start_ms: 0, end_ms: 500, text: "Hello" }] },
    { start_ms: 3_725_000, end_ms: 3_730_000, text: "Bye.", words: null },
  ],
  audio_path: null,
  waveform: null,
  source_url: null,
  ...over,
});

describe("export formats", () => {
  it.each([
    [0, "00:00:00,000", "0:00"],
    [65_400, "00:01:05,400", "1:05"],
    [3_725_000, "01:02:05,000", "1:02:05"],
    [-20, "00:00:00,000", "0:00"],
    [360_000_000, "100:00:00,000", "100:00:00"],
  ])("times %d ms as %s and %s", (ms, srt, clock) => {
    expect(srtTimestamp(ms)).toBe(srt);
    expect(clockTimestamp(ms)).toBe(clock);
  });

  it("writes SubRip blocks separated by a blank line and ending with one", () => {
    expect(toSrt(transcript())).toBe(
      "1\n00:00:00,000 --> 00:00:01,500\nHello there.\n\n2\n01:02:05,000 --> 01:02:10,000\nBye.\n\n",
    );
  });

  it("writes timestamped text with its header", () => {
    expect(toPlainText(transcript())).toBe(
      "# talk.mp3\nLanguage: en · Engine: local\n\n[0:00] Hello there.\n[1:02:05] Bye.\n",
    );
  });

  it("handles a transcript without segments", () => {
    const empty = transcript({ segments: [] });
    expect(toSrt(empty)).toBe("\n");
    expect(toPlainText(empty)).toBe("# talk.mp3\nLanguage: en · Engine: local\n\n");
  });

  it("writes JSON with the words and no final line feed", () => {
    const json = toJson(transcript());
    expect(json.endsWith("}")).toBe(true);
    expect(json).toContain('\n  "filename": "talk.mp3"');
    expect(JSON.parse(json).segments[0].words[0].text).toBe("Hello");
  });

  it.each([
    ["talk.final.mp3", "srt", "talk.final.srt"],
    ["Café – Interview 2.mp3", "srt", "Caf_ _ Interview 2.srt"],
    ["no extension", "txt", "no extension.txt"],
    [".mp3", "srt", ".srt"],
    ["a/b.c/d", "json", "a_b.c_d.json"],
  ])("names %s for download as %s", (name, ext, expected) => {
    expect(exportFileName(name, ext)).toBe(expected);
  });

  it("downloads through a blob link that is released a second later", () => {
    vi.useFakeTimers();
    const create = vi.fn(() => "blob:x");
    const revoke = vi.fn();
    Object.assign(URL, { createObjectURL: create, revokeObjectURL: revoke });
    const clicked: HTMLAnchorElement[] = [];
    const click = vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push(this);
    });
    downloadText("hi", "a.srt", "text/plain");
    expect(clicked[0].download).toBe("a.srt");
    expect(clicked[0].getAttribute("href")).toBe("blob:x");
    expect(document.querySelector("a[download]")).toBeNull();
    expect(revoke).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1000);
    expect(revoke).toHaveBeenCalledWith("blob:x");
    click.mockRestore();
    vi.useRealTimers();
  });

  it.each([
    [0, []],
    [12_000, ["0:00", "0:05"]],
    [65_000, ["0:00", "0:30"]],
    [7_200_000, ["0:00:00", "0:15:00", "0:30:00", "0:45:00", "1:00:00", "1:15:00", "1:30:00", "1:45:00"]],
  ])("puts the ticks of a %d ms axis", (ms, labels) => {
    expect(axisTicks(ms).map((t) => t.label)).toEqual(labels);
  });
});

describe("TranscriptCard", () => {
  let fake: FakeBridge;
  beforeEach(() => {
    fake = installFakeBridge();
  });

  it("fetches on first open, then shows exports and reopens without fetching", async () => {
    fake.on("get_transcript", transcript());
    render(<TranscriptCard meta={toTranscriptMeta(transcript())} />);
    expect(screen.queryByText("SRT")).toBeNull();
    expect(screen.getByText("2 segments")).toBeInTheDocument();
    const header = screen.getByRole("button", { expanded: false });
    fireEvent.click(header);
    expect(await screen.findByText("Hello there.")).toBeInTheDocument();
    expect(screen.getByText("SRT")).toBeInTheDocument();
    // No audio path: no player bar.
    expect(screen.queryByRole("button", { name: "Play audio" })).toBeNull();
    fireEvent.keyDown(header, { key: "Enter" });
    expect(screen.queryByText("Hello there.")).toBeNull();
    fireEvent.keyDown(header, { key: " " });
    expect(screen.getByText("Hello there.")).toBeInTheDocument();
    expect(fake.count("get_transcript")).toBe(1);
  });

  it("starts open, fetches at once and shows the placeholder for a missing waveform", async () => {
    const t = transcript({ segments: [], audio_path: "/data/uploaded_audio/t1.mp3" });
    fake.on("get_transcript", t);
    render(<TranscriptCard meta={toTranscriptMeta(t)} defaultOpen />);
    expect(await screen.findByText("No segments captured.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Play audio" })).toBeInTheDocument();
    expect(screen.getByRole("img", { name: "Waveform for talk.mp3. Click to seek and play." })).toBeInTheDocument();
  });

  it("deletes through the store after confirmation", async () => {
    const t = transcript();
    useFilesStore.setState({ list: [toTranscriptMeta(t)] });
    render(<TranscriptCard meta={toTranscriptMeta(t)} />);
    fireEvent.click(screen.getByTitle("Delete this transcript"));
    fireEvent.click(screen.getByTitle("Delete this transcript"));
    await waitFor(() => expect(useFilesStore.getState().list).toEqual([]));
    expect(fake.callsOf("delete_transcript")[0].args).toEqual({ id: "t1" });
  });

  it("pauses one card's audio when another starts", async () => {
    fake.on("read_audio_bytes", new ArrayBuffer(4));
    Object.assign(URL, { createObjectURL: vi.fn(() => "blob:a"), revokeObjectURL: vi.fn() });
    const played: HTMLMediaElement[] = [];
    vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(function (this: HTMLMediaElement) {
      played.push(this);
      this.dispatchEvent(new Event("play"));
      return Promise.resolve();
    });
    const pause = vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(function (this: HTMLMediaElement) {
      this.dispatchEvent(new Event("pause"));
    });
    const a = transcript({ id: "a", filename: "a.mp3", audio_path: "/x/a.mp3" });
    const b = transcript({ id: "b", filename: "b.mp3", audio_path: "/x/b.mp3" });
    useFilesStore.setState({ details: { a, b } });
    render(
      <>
        <TranscriptCard meta={toTranscriptMeta(a)} defaultOpen />
        <TranscriptCard meta={toTranscriptMeta(b)} defaultOpen />
      </>,
    );
    const [playA, playB] = screen.getAllByRole("button", { name: "Play audio" });
    await act(async () => fireEvent.click(playA));
    await waitFor(() => expect(played).toHaveLength(1));
    await act(async () => fireEvent.click(playB));
    await waitFor(() => expect(played).toHaveLength(2));
    expect(pause.mock.contexts).toContain(played[0]);
    expect(screen.getAllByRole("button", { name: /audio/ }).map((x) => x.getAttribute("aria-label"))).toEqual([
      "Play audio",
      "Pause audio",
    ]);
    expect(fake.callsOf("read_audio_bytes").map((c) => c.args.path)).toEqual(["/x/a.mp3", "/x/b.mp3"]);
  });
});

describe("transcript player and waveform", () => {
  let fake: FakeBridge;
  beforeEach(() => {
    fake = installFakeBridge();
  });

  it("keeps playing when the card is collapsed and stops when the card leaves the page", async () => {
    fake.on("read_audio_bytes", new ArrayBuffer(4));
    Object.assign(URL, { createObjectURL: vi.fn(() => "blob:a"), revokeObjectURL: vi.fn() });
    vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(function (this: HTMLMediaElement) {
      this.dispatchEvent(new Event("play"));
      return Promise.resolve();
    });
    const pause = vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(function (this: HTMLMediaElement) {
      this.dispatchEvent(new Event("pause"));
    });
    const t = transcript({ audio_path: "/x/a.mp3" });
    useFilesStore.setState({ details: { t1: t } });
    const view = render(<TranscriptCard meta={toTranscriptMeta(t)} defaultOpen />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Play audio" })));
    await waitFor(() => expect(screen.getByRole("button", { name: "Pause audio" })).toBeInTheDocument());
    fireEvent.click(screen.getByRole("button", { expanded: true }));
    expect(screen.queryByText("Hello there.")).toBeNull();
    expect(pause).not.toHaveBeenCalled();
    // Opened again, it shows the audio still playing.
    fireEvent.click(screen.getByRole("button", { expanded: false }));
    expect(screen.getByRole("button", { name: "Pause audio" })).toBeInTheDocument();
    view.unmount();
    expect(pause).toHaveBeenCalledTimes(1);
    expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:a");
  });

  it("is a focusable slider that the arrow keys, Home and End move", () => {
    const onSeek = vi.fn();
    render(<Waveform peaks={[0.2, 0.8, 0.5, 0.1]} progress={0.5} onSeek={onSeek} label="Seek" />);
    const slider = screen.getByRole("slider", { name: "Seek" });
    expect(slider).toHaveAttribute("tabindex", "0");
    slider.focus();
    expect(slider).toHaveFocus();
    for (const key of ["ArrowRight", "ArrowLeft", "PageUp", "Home", "End", "a"]) fireEvent.keyDown(slider, { key });
    expect(onSeek.mock.calls.map(([f]) => Math.round(f * 100))).toEqual([55, 45, 60, 0, 100]);
  });

  it("marks the playback position with a playhead once playback has started", () => {
    const { container, rerender } = render(<Waveform peaks={[0.2, 0.8]} tone="muted" onSeek={() => {}} />);
    expect(container.querySelector("[data-playhead]")).toBeNull();
    rerender(<Waveform peaks={[0.2, 0.8]} tone="muted" progress={0.25} onSeek={() => {}} />);
    const head = container.querySelector("[data-playhead] rect:last-child");
    expect(head).not.toBeNull();
    expect(Number(head!.getAttribute("x"))).toBeCloseTo(25 - 0.35);
    expect(head).toHaveAttribute("fill", "var(--color-accent-primary-hover)");
  });

  it("does not animate empty states under a reduced-motion preference", () => {
    const { container } = render(<EmptyState icon={null} title="Nothing" hint="Here" />);
    expect(container.firstElementChild!.className).toContain("motion-safe:animate-pop-empty");
    expect(container.firstElementChild!.className.split(" ")).not.toContain("animate-pop-empty");
  });
});
