import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { useDictationHistoryStore } from "../stores/dictationHistoryStore";
import { useDictationStore } from "../stores/dictationStore";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import type { HistoryEntry } from "../types";
import { HistorySection } from "./HistorySection";
import { exportContent, exportFileName, formatPlaybackTime, mimeForPath } from "./historyExport";

const entry = (id: string, text = `text ${id}`, over: Partial<HistoryEntry> = {}): HistoryEntry => ({
  id,
  text,
  created_at: "2026-12-19T18:40:54Z",
  duration_ms: 1500,
  audio_path: null,
  waveform: null,
  error: null,
  ...over,
});

const ids = () => useDictationHistoryStore.getState().entries.map((e) => e.id);

let fake: FakeBridge;
beforeEach(() => {
  fake = installFakeBridge();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("history store", () => {
  it("load picks the newest transcribed entry as latest", async () => {
    fake.on("get_history", [entry("a", "", { error: "x" }), entry("b"), entry("c")]);
    await useDictationHistoryStore.getState().load();
    expect(useDictationHistoryStore.getState().loaded).toBe(true);
    expect(useDictationStore.getState().latest?.id).toBe("b");
  });

  it("a failed delete puts back only that entry, at its place", async () => {
    useDictationHistoryStore.setState({ entries: [entry("a"), entry("b"), entry("c")] });
    const pending = fake.defer("delete_entry");
    const removal = useDictationHistoryStore.getState().remove("b");
    expect(ids()).toEqual(["a", "c"]);
    // Meanwhile a dictation arrives and another entry goes.
    useDictationHistoryStore.getState().prepend(entry("n"));
    useDictationHistoryStore.setState((s) => ({ entries: s.entries.filter((e) => e.id !== "a") }));
    pending.reject("disk busy");
    await removal;
    expect(ids()).toEqual(["n", "b", "c"]);
  });

  it("a failed clear reloads the list from the native side", async () => {
    useDictationHistoryStore.setState({ entries: [entry("a"), entry("b"), entry("c")] });
    fake.fail("clear_history", "partly failed").on("get_history", [entry("c")]);
    await useDictationHistoryStore.getState().clear();
    expect(ids()).toEqual(["c"]);
  });

  it("update replaces in place and follows the latest card", () => {
    const a = entry("a");
    useDictationHistoryStore.setState({ entries: [a, entry("b")] });
    useDictationStore.setState({ latest: a });
    useDictationHistoryStore.getState().update(entry("a", "fresh"));
    expect(useDictationHistoryStore.getState().entries[0].text).toBe("fresh");
    expect(useDictationStore.getState().latest?.text).toBe("fresh");
  });
});

describe("history search", () => {
  it("filters, counts and keeps the field while it holds text", async () => {
    useDictationHistoryStore.setState({ entries: [entry("a", "Alpha one"), entry("b", "beta"), entry("c", "ALPHA two")] });
    render(<HistorySection />);
    const search = screen.getByPlaceholderText("Search transcriptions…");
    await userEvent.type(search, "  alpha ");
    expect(screen.getAllByRole("listitem")).toHaveLength(2);
    expect(screen.getByRole("heading", { name: /History/ })).toHaveTextContent("2 of 3");

    await userEvent.clear(search);
    await userEvent.type(search, "zzz");
    expect(screen.getByText('No matches for "zzz".')).toBeInTheDocument();

    // Below three entries the field would normally go; it stays while it holds text.
    act(() => useDictationHistoryStore.setState({ entries: [entry("a", "Alpha one")] }));
    expect(screen.getByPlaceholderText("Search transcriptions…")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Clear search" }));
    expect(screen.queryByPlaceholderText("Search transcriptions…")).toBeNull();
    expect(screen.getAllByRole("listitem")).toHaveLength(1);
  });

  it("shows the empty state without entries", () => {
    render(<HistorySection />);
    expect(screen.getByText("No dictations yet")).toBeInTheDocument();
  });

  it("deletes with two clicks and clears through the dialog", async () => {
    useDictationHistoryStore.setState({ entries: [entry("a"), entry("b")] });
    render(<HistorySection />);
    const [del] = screen.getAllByRole("button", { name: "Delete transcription" });
    await userEvent.click(del);
    await userEvent.click(del);
    expect(fake.callsOf("delete_entry")[0].args).toEqual({ id: "a" });
    expect(ids()).toEqual(["b"]);

    await userEvent.click(screen.getByRole("button", { name: "Clear all" }));
    expect(screen.getByText("This will permanently delete 1 entry. This cannot be undone.")).toBeInTheDocument();
    const buttons = screen.getAllByRole("button", { name: "Clear all" });
    await userEvent.click(buttons[buttons.length - 1]);
    expect(fake.count("clear_history")).toBe(1);
    expect(ids()).toEqual([]);
  });
});

describe("history helpers", () => {
  it("exports text and Markdown of transcribed entries only", () => {
    const list = [entry("a", "a_b*c\\"), entry("f", "", { error: "x" })];
    const when = new Date(list[0].created_at).toLocaleString();
    expect(exportContent(list, "txt")).toBe(`[${when} · 2s]\na_b*c\\\n`);
    expect(exportContent(list, "md")).toBe(`# Vocarra — 1 transcription\n\n## ${when}\n\n_2s recording_\n\na\\_b\\*c\\\\\n`);
    expect(JSON.parse(exportContent(list, "json"))).toHaveLength(2);
    expect(exportFileName("txt", new Date("2026-12-19T18:40:54.123Z"))).toBe("vocarra-2026-12-19T18-40-54.txt");
  });

  it.each([
    ["/a/B.FLAC", "audio/flac"],
    ["/a/x.mkv", "video/x-matroska"],
    ["/a/noext", ""],
  ])("mimeForPath(%s) = %s", (p, t) => expect(mimeForPath(p)).toBe(t));

  it.each([
    [-1, "0:00"],
    [Number.NaN, "0:00"],
    [65.9, "1:05"],
  ])("formatPlaybackTime(%s) = %s", (s, t) => expect(formatPlaybackTime(s)).toBe(t));
});
