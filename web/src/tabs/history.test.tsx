import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { HISTORY_FIRST_PAGE, HISTORY_PAGE, useDictationHistoryStore } from "../stores/dictationHistoryStore";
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
    fake.history([entry("a", "", { error: "x" }), entry("b"), entry("c")]);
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
    fake.fail("clear_history", "partly failed").history([entry("c")]);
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

describe("history store: the list read a page at a time", () => {
  const list = (n: number, over: (i: number) => Partial<HistoryEntry> = () => ({})) =>
    Array.from({ length: n }, (_, i) => entry(`e${i}`, `text ${i}`, over(i)));
  const settle = () => act(async () => void (await new Promise((r) => setTimeout(r, 0))));

  // Answers each page request only when the test lets the next one go, cut from `all` as the native side
  // cuts its copy of the list.
  function pager(all: HistoryEntry[]) {
    const waiting: Array<() => void> = [];
    fake.on(
      "get_history_page",
      (args: Record<string, unknown>) =>
        new Promise((resolve) =>
          waiting.push(() => {
            const offset = Number(args.offset);
            resolve({ entries: all.slice(offset, offset + Number(args.limit)), total: all.length });
          }),
        ),
    );
    return {
      asked: () => fake.callsOf("get_history_page").map((c) => c.args),
      async next() {
        expect(waiting.length).toBeGreaterThan(0);
        waiting.shift()!();
        await settle();
      },
    };
  }

  it("shows the newest page first and the rest as it arrives, each entry once and in order", async () => {
    const all = list(HISTORY_FIRST_PAGE + 2 * HISTORY_PAGE + 7);
    const pages = pager(all);
    const loading = useDictationHistoryStore.getState().load();
    await settle();
    expect(pages.asked()).toEqual([{ offset: 0, limit: HISTORY_FIRST_PAGE }]);
    expect(useDictationHistoryStore.getState().loaded).toBe(false);

    await pages.next();
    expect(ids()).toEqual(all.slice(0, HISTORY_FIRST_PAGE).map((e) => e.id));
    expect(useDictationHistoryStore.getState().loaded).toBe(true);
    expect(useDictationHistoryStore.getState().unread).toBe(all.length - HISTORY_FIRST_PAGE);
    expect(useDictationStore.getState().latest?.id).toBe("e0");
    expect(fake.count("get_history_disk_usage")).toBe(1);
    // The next pages are already asked for while this one shows.
    expect(pages.asked().slice(1, 3)).toEqual([
      { offset: HISTORY_FIRST_PAGE, limit: HISTORY_PAGE },
      { offset: HISTORY_FIRST_PAGE + HISTORY_PAGE, limit: HISTORY_PAGE },
    ]);

    await pages.next();
    await pages.next();
    await pages.next();
    await loading;
    expect(ids()).toEqual(all.map((e) => e.id));
    expect(useDictationHistoryStore.getState().unread).toBe(0);
    expect(pages.asked().map((a) => a.offset)).toEqual([0, 100, 2100, 4100]);
  });

  it("keeps what the page changed while the list was read", async () => {
    const all = list(HISTORY_FIRST_PAGE + 10);
    // A dictation finished just before the list was copied: it is both in the first page and added by the
    // page; another one comes and goes again before that page is in.
    all.unshift(entry("new", "just now"));
    const pages = pager(all);
    fake.on("delete_entry", true);
    useDictationHistoryStore.setState({ entries: [entry("old", "from an earlier sign-in")] });
    const loading = useDictationHistoryStore.getState().load();
    await settle();
    act(() => useDictationHistoryStore.getState().prepend(entry("new", "just now")));
    act(() => useDictationHistoryStore.getState().prepend(entry("gone", "deleted at once")));
    await act(() => useDictationHistoryStore.getState().remove("gone"));
    all.unshift(entry("gone", "deleted at once"));

    await pages.next();
    expect(ids()).toEqual(["new", ...all.slice(2, HISTORY_FIRST_PAGE).map((e) => e.id)]);
    act(() => useDictationHistoryStore.getState().update(entry("e3", "re-transcribed")));
    await pages.next();
    await loading;
    expect(ids()).toEqual(["new", ...all.slice(2).map((e) => e.id)]);
    expect(useDictationHistoryStore.getState().entries.find((e) => e.id === "e3")?.text).toBe("re-transcribed");
  });

  it("stops reading when the history is cleared meanwhile", async () => {
    const pages = pager(list(HISTORY_FIRST_PAGE + 10));
    const loading = useDictationHistoryStore.getState().load();
    await settle();
    await pages.next();
    await act(() => useDictationHistoryStore.getState().clear());
    expect(ids()).toEqual([]);
    await pages.next();
    await loading;
    expect(ids()).toEqual([]);
  });

  it("counts the whole history while its last pages are still coming, also where it is cleared", async () => {
    useDictationHistoryStore.setState({ entries: list(3), unread: 97, loaded: true });
    render(<HistorySection />);
    expect(screen.getByRole("heading", { name: /History/ })).toHaveTextContent("History100");
    expect(screen.getAllByRole("listitem")[0]).toHaveAttribute("aria-setsize", "3");
    await userEvent.click(screen.getByRole("button", { name: "Clear all" }));
    expect(screen.getByText("This will permanently delete 100 entries. This cannot be undone.")).toBeInTheDocument();
  });

  it("lets Export wait until the whole history is read", async () => {
    useDictationHistoryStore.setState({ entries: list(3), unread: 97, loaded: true });
    render(<HistorySection />);
    expect(screen.getByRole("button", { name: "Export" })).toBeDisabled();
    act(() => useDictationHistoryStore.setState({ entries: list(100), unread: 0 }));
    await userEvent.click(screen.getByRole("button", { name: "Export" }));
    expect(screen.getByRole("menu")).toBeInTheDocument();
  });

  it("takes the newest transcribed entry as latest also from a later page", async () => {
    const all = list(HISTORY_FIRST_PAGE + 5, (i) => (i < HISTORY_FIRST_PAGE + 2 ? { text: "", error: "x" } : {}));
    fake.history(all);
    await useDictationHistoryStore.getState().load();
    expect(ids()).toHaveLength(all.length);
    expect(useDictationStore.getState().latest?.id).toBe(`e${HISTORY_FIRST_PAGE + 2}`);
  });

  it("keeps the pages read when a later one fails, and says so", async () => {
    const all = list(HISTORY_FIRST_PAGE + 10);
    fake.on("get_history_page", (args: Record<string, unknown>) => {
      if (Number(args.offset) > 0) throw "out of memory";
      return { entries: all.slice(0, HISTORY_FIRST_PAGE), total: all.length };
    });
    await useDictationHistoryStore.getState().load();
    expect(ids()).toHaveLength(HISTORY_FIRST_PAGE);
    expect(console.error).toHaveBeenCalledWith("history load failed", "out of memory");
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

  it("shows the empty state without entries, once the list is known to be empty", () => {
    render(<HistorySection />);
    expect(screen.queryByText("No dictations yet")).toBeNull();
    act(() => useDictationHistoryStore.setState({ loaded: true }));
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

describe("history list", () => {
  // Scrolls the list (400 px high) to `top` and lets the rows follow.
  const scrollList = async (top: number) => {
    const scroller = document.querySelector<HTMLElement>("[data-history-scroller]")!;
    Object.defineProperty(scroller, "clientHeight", { configurable: true, value: 400 });
    scroller.scrollTop = top;
    await act(async () => {
      scroller.dispatchEvent(new Event("scroll"));
      await new Promise((r) => setTimeout(r, 50));
    });
  };
  const many = (n: number) => Array.from({ length: n }, (_, i) => entry(`e${i}`, i % 2 ? `odd ${i}` : `even ${i}`));

  it("counts a search of spaces as a search that shows every entry", async () => {
    useDictationHistoryStore.setState({ entries: many(3) });
    render(<HistorySection />);
    await userEvent.type(screen.getByPlaceholderText("Search transcriptions…"), "  ");
    expect(screen.getAllByRole("listitem")).toHaveLength(3);
    expect(screen.getByRole("heading", { name: /History/ })).toHaveTextContent("3 of 3");
  });

  it("renders only the rows in view of a long list, and the rows that come into view on scrolling", async () => {
    useDictationHistoryStore.setState({ entries: many(10_000) });
    render(<HistorySection />);
    const rows = () => screen.getAllByRole("listitem");
    expect(rows().length).toBeLessThan(60);
    expect(rows()[0]).toHaveAttribute("aria-setsize", "10000");
    expect(screen.getByRole("heading", { name: /History/ })).toHaveTextContent("10000");
    await scrollList(88 * 5000);
    const shown = rows().map((r) => Number(r.getAttribute("aria-posinset")));
    expect(shown).toContain(5001);
    expect(shown).not.toContain(1);
    expect(rows().length).toBeLessThan(60);

    // Searching still goes through all entries, and the count says so.
    await userEvent.type(screen.getByPlaceholderText("Search transcriptions…"), "odd 9999");
    expect(screen.getByRole("heading", { name: /History/ })).toHaveTextContent("1 of 10000");
    expect(screen.getByText("odd 9999")).toBeInTheDocument();
  });

  it("keeps an open audio panel and the focused row rendered while they are scrolled out of view", async () => {
    fake.on("get_entry_audio_path", null);
    const list = many(2000).map((e, i) => (i === 0 ? { ...e, audio_path: "/r/e0.wav" } : e));
    useDictationHistoryStore.setState({ entries: list });
    render(<HistorySection />);
    await userEvent.click(screen.getByRole("button", { name: "Show audio" }));
    expect(await screen.findByText("Audio file not found.")).toBeInTheDocument();
    const del = screen.getAllByRole("button", { name: "Delete transcription" })[1];
    del.focus();
    await scrollList(88 * 1500);
    const shown = screen.getAllByRole("listitem").map((r) => Number(r.getAttribute("aria-posinset")));
    expect(shown).toEqual(expect.arrayContaining([1, 2, 1501]));
    expect(screen.getByText("Audio file not found.")).toBeInTheDocument();
    expect(del).toHaveFocus();
  });

  it("draws its icons itself, never as emoji text, and Show file and Copy differ", () => {
    useDictationHistoryStore.setState({ entries: [entry("a", "hello", { audio_path: "/r/a.wav" })] });
    render(<HistorySection />);
    const show = screen.getByRole("button", { name: "Show recording file" });
    const copy = screen.getByRole("button", { name: "Copy transcription" });
    expect(show.querySelector("svg")).toHaveAttribute("data-icon", "folder");
    expect(copy.querySelector("svg")).toHaveAttribute("data-icon", "copy");
    expect(document.body.textContent).not.toMatch(/[\u{1F300}-\u{1FAFF}\u2315\u29C9]/u);
  });

  it("does not animate the cards or the empty state under a reduced-motion preference", () => {
    useDictationHistoryStore.setState({ loaded: true });
    const { unmount } = render(<HistorySection />);
    const empty = screen.getByText("No dictations yet").parentElement!;
    expect(empty.className).toContain("motion-safe:animate-pop-empty");
    expect(document.querySelector(".animate-pop-empty, .animate-pop-card")).toBeNull();
    unmount();
    useDictationHistoryStore.setState({ entries: [entry("a")] });
    render(<HistorySection />);
    expect(document.querySelector("[class*='motion-safe:animate-pop-card']")).not.toBeNull();
    expect(document.querySelector(".animate-pop-card")).toBeNull();
  });

  it("pops in cards that arrive, not cards that come into view by scrolling", async () => {
    let now = 1000;
    vi.spyOn(performance, "now").mockImplementation(() => now);
    useDictationHistoryStore.setState({ entries: many(3000) });
    render(<HistorySection />);
    const card = (pos: number) => document.querySelector(`li[aria-posinset="${pos}"] > div`);
    expect(card(1)!.className).toContain("motion-safe:animate-pop-card");
    now += 5000;
    await scrollList(88 * 2000);
    expect(card(2001)!.className).not.toContain("animate-pop-card");
    act(() => useDictationHistoryStore.getState().prepend(entry("new", "just now")));
    await scrollList(0);
    expect(screen.getByText("just now").closest("div")!.className).toContain("motion-safe:animate-pop-card");
  });

  it("moves the audio panel's seek bar with the keyboard", async () => {
    fake.on("get_entry_audio_path", "/r/a.wav").on("read_audio_bytes", new ArrayBuffer(4));
    Object.assign(URL, { createObjectURL: vi.fn(() => "blob:a"), revokeObjectURL: vi.fn() });
    useDictationHistoryStore.setState({ entries: [entry("a", "hello", { audio_path: "/r/a.wav", waveform: [0.2, 0.6] })] });
    render(<HistorySection />);
    await userEvent.click(screen.getByRole("button", { name: "Show audio" }));
    const slider = await screen.findByRole("slider", { name: "Audio waveform — click to seek" });
    const audio = document.querySelector("audio")!;
    Object.defineProperty(audio, "duration", { configurable: true, value: 10 });
    fireEvent(audio, new Event("loadedmetadata"));
    fireEvent.keyDown(slider, { key: "End" });
    expect(slider).toHaveAttribute("aria-valuenow", "1");
    fireEvent.keyDown(slider, { key: "ArrowLeft" });
    expect(Number(slider.getAttribute("aria-valuenow"))).toBeCloseTo(0.95);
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
