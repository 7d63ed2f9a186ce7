import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { useFilesStore } from "../stores/filesStore";
import { useUiStore } from "../stores/uiStore";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import type { Transcript } from "../types";
import { DropOverlay } from "./DropOverlay";
import { FilesTab } from "./FilesTab";

const flush = () => act(async () => {
  await new Promise((r) => setTimeout(r, 0));
});

const transcriptFor = (path: string, id = `t-${path}`): Transcript => ({
  id,
  filename: path.split("/").pop()!,
  language: "en",
  duration_ms: 1000,
  created_at: "2026-01-01T00:00:00Z",
  engine: "local",
  segments: [{ start_ms: 0, end_ms: 1000, text: `text of ${path}`, words: null }],
  audio_path: null,
  waveform: null,
  source_url: null,
});

/** transcribe_file_verbose answers only when the test says so, per path. */
function deferTranscriptions(fake: FakeBridge) {
  const waiting = new Map<string, { resolve(t: Transcript): void; reject(e: unknown): void }>();
  fake.on("transcribe_file_verbose", (args: Record<string, unknown>) =>
    new Promise((resolve, reject) => waiting.set(args.path as string, { resolve, reject })),
  );
  return waiting;
}

const store = () => useFilesStore.getState();
const drop = (paths: string[]) => store().onDragDrop({ type: "drop", paths, position: { x: 0, y: 0 } });

describe("drop handling", () => {
  let fake: FakeBridge;
  beforeEach(() => {
    fake = installFakeBridge().on("analyze_audio_file", { duration_ms: 2000, peaks: [0.5, 0.2] });
  });

  it("ignores drags and drops outside the files tab", () => {
    useUiStore.setState({ activeTab: "youtube" });
    render(<DropOverlay />);
    store().onDragDrop({ type: "enter", paths: ["/a.wav"], position: { x: 1, y: 1 } });
    drop(["/a.wav"]);
    expect(store().pending).toEqual([]);
    expect(screen.queryByTestId("drop-overlay")).toBeNull();
    expect(fake.count("analyze_audio_file")).toBe(0);
  });

  it("shows the overlay while hovering and builds one batch in drop order", async () => {
    useUiStore.setState({ activeTab: "files" });
    render(<DropOverlay />);
    act(() => store().onDragDrop({ type: "enter", paths: ["/a.wav"], position: { x: 1, y: 1 } }));
    expect(screen.getByText("Drop audio or video to transcribe")).toBeInTheDocument();
    act(() => store().onDragDrop({ type: "leave" }));
    expect(screen.queryByTestId("drop-overlay")).toBeNull();
    act(() => drop([]));
    expect(store().pending).toEqual([]);
    act(() => drop(["/music/a.wav", "C:\\clips\\b.mp4", "/notes.txt"]));
    const files = store().pending;
    expect(files.map((f) => f.filename)).toEqual(["a.wav", "b.mp4", "notes.txt"]);
    expect(new Set(files.map((f) => f.batchId)).size).toBe(1);
    expect(files[0].id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(files.every((f) => f.status === "analyzing" && f.language === "auto")).toBe(true);
    expect(fake.count("analyze_audio_file")).toBe(3);
  });

  it("shows a running transcription as a note at the window's edge, also while files are dragged", () => {
    useUiStore.setState({ activeTab: "files" });
    useFilesStore.setState({ queue: [{ id: "q1", path: "/a.wav", filename: "a.wav", language: "en", status: "running" }] as never });
    render(<DropOverlay />);
    act(() => store().onDragDrop({ type: "enter", paths: ["/b.wav"], position: { x: 1, y: 1 } }));
    const note = screen.getByTestId("processing-note");
    expect(note).toHaveTextContent("Transcribing a.wav…");
    expect(screen.getByTestId("drop-overlay").className).toContain("justify-end");
    expect(screen.queryByText("Drop audio or video to transcribe")).toBeNull();
  });
});

describe("analysis and transcription", () => {
  let fake: FakeBridge;
  beforeEach(() => {
    useUiStore.setState({ activeTab: "files" });
    fake = installFakeBridge()
      .on("list_transcripts", [])
      .on("analyze_audio_file", (a: Record<string, unknown>) => {
        if (a.path === "/folder") throw "Only files you dropped into the app can be opened";
        if (String(a.path).endsWith(".txt")) throw "Not a supported audio file.";
        return { duration_ms: 65_000, peaks: [0.1, 0.9, 0] };
      });
  });

  it("shows analysis results and failures on the cards", async () => {
    render(<FilesTab />);
    act(() => drop(["/a.wav", "/folder", "/notes.txt"]));
    expect(screen.getAllByText("Analyzing")).toHaveLength(3);
    await flush();
    // The batch is what the tab holds: no "nothing here yet" under it.
    expect(screen.queryByText("No audio files yet")).toBeNull();
    const a = screen.getByRole("article", { name: "a.wav" });
    expect(within(a).getByText("Ready")).toBeInTheDocument();
    expect(within(a).getByText("1m 5s · AUTO")).toBeInTheDocument();
    expect(within(a).getByRole("slider", { name: "Waveform preview for a.wav. Click to seek and play." })).toBeInTheDocument();
    expect(within(screen.getByRole("article", { name: "folder" })).getByText("Only files you dropped into the app can be opened")).toBeInTheDocument();
    const txt = screen.getByRole("article", { name: "notes.txt" });
    expect(within(txt).getByText("Not a supported audio file.")).toBeInTheDocument();
    expect(within(txt).getByRole("button", { name: "Play audio" })).toBeDisabled();
    expect(screen.getByText("Drop more audio anywhere on this tab")).toBeInTheDocument();
    expect(screen.getByText(/3 files/)).toBeInTheDocument();
    // Retry on an analysis failure runs the analysis again.
    fireEvent.click(within(txt).getByRole("button", { name: "Retry" }));
    expect(fake.count("analyze_audio_file")).toBe(4);
  });

  it("keeps two transcriptions in flight, in queue order, across batches", async () => {
    const waiting = deferTranscriptions(fake);
    act(() => drop(["/1.wav", "/2.wav"]));
    await flush();
    store().setPendingLanguage(store().pending[1].id, "de");
    act(() => store().transcribeBatch(store().pending[0].batchId));
    expect(fake.callsOf("transcribe_file_verbose").map((c) => c.args)).toEqual([
      { path: "/1.wav", language: "auto", peaks: [0.1, 0.9, 0] },
      { path: "/2.wav", language: "de", peaks: [0.1, 0.9, 0] },
    ]);
    act(() => drop(["/3.wav", "/4.wav", "/5.wav"]));
    await flush();
    expect(store().pending.slice(0, 3).map((p) => p.filename)).toEqual(["3.wav", "4.wav", "5.wav"]);
    act(() => store().transcribeBatch(store().pending[0].batchId));
    expect(fake.count("transcribe_file_verbose")).toBe(2);
    expect(store().runningCount).toBe(2);

    await act(async () => waiting.get("/1.wav")!.resolve(transcriptFor("/1.wav")));
    await flush();
    expect(fake.callsOf("transcribe_file_verbose").map((c) => c.args.path)).toEqual(["/1.wav", "/2.wav", "/3.wav"]);
    await act(async () => waiting.get("/2.wav")!.reject("SIGNED_OUT"));
    await flush();
    expect(fake.callsOf("transcribe_file_verbose").map((c) => c.args.path)).toEqual(["/1.wav", "/2.wav", "/3.wav", "/4.wav"]);
    const two = store().pending.find((p) => p.path === "/2.wav")!;
    expect(two).toMatchObject({ status: "error", message: "SIGNED_OUT" });
    expect(store().queue.find((q) => q.id === two.id)).toMatchObject({ status: "failed", error: "SIGNED_OUT" });
    const one = store().pending.find((p) => p.path === "/1.wav")!;
    expect(one).toMatchObject({ status: "done", transcriptId: "t-/1.wav" });
    expect(store().list[0].id).toBe("t-/1.wav");
    expect(store().runningCount).toBe(2);
  });

  it("re-queues a cancelled file on its old queue item", async () => {
    deferTranscriptions(fake);
    act(() => drop(["/1.wav", "/2.wav", "/3.wav"]));
    await flush();
    const [a, b, c] = store().pending;
    act(() => store().transcribeBatch(a.batchId));
    expect(() => store().cancel(a.id)).not.toThrow();
    expect(store().queue.find((q) => q.id === a.id)!.status).toBe("running");
    act(() => store().cancel(c.id));
    expect(store().queue.find((q) => q.id === c.id)!.status).toBe("cancelled");
    expect(store().pending.find((p) => p.id === c.id)!.status).toBe("ready");
    act(() => store().setPendingLanguage(c.id, "fr"));
    act(() => store().transcribePending(c.id));
    expect(store().queue.filter((q) => q.id === c.id)).toEqual([expect.objectContaining({ status: "queued", language: "fr" })]);
    expect(store().queue.map((q) => q.id)).toEqual([a.id, b.id, c.id]);
    expect(store().pending.find((p) => p.id === c.id)!.status).toBe("transcribing");
  });

  it("offers Cancel on waiting rows, Retry and Dismiss on finished ones", async () => {
    deferTranscriptions(fake);
    render(<FilesTab />);
    act(() => drop(["/1.wav", "/2.wav", "/3.wav"]));
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Transcribe all" }));
    const queue = screen.getByRole("region", { name: "Queue" });
    expect(within(queue).getByText("Queue · 3")).toBeInTheDocument();
    const row3 = within(queue).getByRole("listitem", { name: "3.wav" });
    expect(within(within(queue).getByRole("listitem", { name: "1.wav" })).queryByRole("button")).toBeNull();
    fireEvent.click(within(row3).getByRole("button", { name: "Cancel" }));
    expect(within(row3).getByText("Cancelled · auto")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Clear batch" })).toBeNull();
    fireEvent.click(within(queue).getByText("Clear finished"));
    expect(within(queue).queryByRole("listitem", { name: "3.wav" })).toBeNull();
    expect(within(screen.getByRole("article", { name: "3.wav" })).getByText("Ready")).toBeInTheDocument();
  });

  it("turns a default of auto into the settings' language", async () => {
    const { useSettingsStore } = await import("../stores/settingsStore");
    useSettingsStore.setState({ loaded: true, settings: { ...useSettingsStore.getState().settings, language: "ro" } });
    render(<FilesTab />);
    expect(store().defaultLanguage).toBe("ro");
    expect(screen.getByTitle("Default language for new batches. Override per-file on each card.")).toHaveValue("ro");
  });
});

describe("transcripts", () => {
  let fake: FakeBridge;
  beforeEach(() => {
    useUiStore.setState({ activeTab: "files" });
    fake = installFakeBridge().on("analyze_audio_file", { duration_ms: 1000, peaks: [0.5] });
  });

  it("deleting a transcript a batch shows drops that file; a failed clear reports the count", async () => {
    fake.on("transcribe_file_verbose", (a: Record<string, unknown>) => transcriptFor(a.path as string));
    act(() => drop(["/1.wav", "/2.wav"]));
    await flush();
    act(() => store().transcribeBatch(store().pending[0].batchId));
    await flush();
    expect(store().pending.every((p) => p.status === "done")).toBe(true);
    await store().deleteTranscript("t-/1.wav");
    expect(store().pending.map((p) => p.path)).toEqual(["/2.wav"]);
    expect(store().list.map((m) => m.id)).toEqual(["t-/2.wav"]);

    fake.fail("delete_transcript", "disk");
    vi.spyOn(console, "error").mockImplementation(() => {});
    await expect(store().deleteTranscript("t-/2.wav")).rejects.toBe("disk");
    expect(console.error).toHaveBeenCalledWith("delete_transcript failed", "disk");
    expect(store().list).toHaveLength(1);
    fake.on("delete_transcript", (a: Record<string, unknown>) => {
      if (a.id === "x") throw "no";
      return null;
    });
    useFilesStore.setState({ list: [...store().list, { ...store().list[0], id: "x" }] });
    await expect(store().clearTranscripts(["t-/2.wav", "x"])).rejects.toBe("Failed to delete 1 transcript(s)");
    expect(store().list.map((m) => m.id)).toEqual(["x"]);
    expect(store().pending).toEqual([]);
  });

  it("lists only file transcripts, and shows a batch's done file as its transcript card", async () => {
    const yt = { ...transcriptFor("/y"), id: "y", source_url: "https://youtu.be/x" };
    const { toTranscriptMeta } = await import("../stores/filesStore");
    fake
      .on("list_transcripts", [toTranscriptMeta(transcriptFor("/old.wav")), toTranscriptMeta(yt)])
      .on("get_transcripts_disk_usage", {
        transcripts_json_bytes: 2048,
        audio_bytes: 1024,
        audio_file_count: 1,
        total_bytes: 3072,
        disk_free_bytes: 1048576,
      })
      .on("transcribe_file_verbose", (a: Record<string, unknown>) => transcriptFor(a.path as string));
    render(<FilesTab />);
    expect(await screen.findByText("Transcripts · 1")).toBeInTheDocument();
    expect(screen.getByText("· 3.0 KB used · 1.0 MB free")).toHaveAttribute(
      "title",
      "Audio: 1.0 KB (1 file)\nTranscripts: 2.0 KB\nFree on disk: 1.0 MB",
    );
    expect(screen.queryByText("y")).toBeNull();
    act(() => drop(["/new.wav"]));
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Transcribe" }));
    await flush();
    expect(await screen.findByText("text of /new.wav")).toBeInTheDocument();
    expect(screen.getByText("Transcripts · 1")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Hide batch" }));
    fireEvent.click(screen.getByRole("button", { name: /Hide\?/ }));
    expect(screen.getByText("Transcripts · 2")).toBeInTheDocument();
  });
});
