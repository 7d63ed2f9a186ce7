// The dictation history as the page shows it. Loaded once at start; afterwards the page keeps
// it current by itself (prepend, update, remove, clear).
import { create } from "zustand";
import { errorText, listen, logFailure, type Unlisten } from "../bridge";
import { commands } from "../commands";
import type { HistoryDiskUsage, HistoryEntry } from "../types";
import { useDictationStore } from "./dictationStore";

export interface DictationHistoryState {
  entries: HistoryEntry[];
  loaded: boolean;
  diskUsage: HistoryDiskUsage | null;
  /** Entries of the history still to come while a load reads it page by page (0 otherwise). */
  unread: number;
  load(): Promise<void>;
  prepend(entry: HistoryEntry): void;
  update(entry: HistoryEntry): void;
  remove(id: string): Promise<void>;
  clear(): Promise<void>;
  refreshDiskUsage(): Promise<void>;
}

/** The first page is small, so that the newest entries show at once; the rest follow in larger pages. */
export const HISTORY_FIRST_PAGE = 100;
export const HISTORY_PAGE = 2000;

/**
 * A load that is still reading pages, and what the page changed in the list meanwhile: the pages are cut
 * from the list as it was when the first one was asked for, so an entry the page has already (added,
 * replaced or loaded) is not taken again, and one it removed does not come back.
 */
interface RunningLoad {
  /** Ids the page added meanwhile (they stay in front of the list read). */
  added: Set<string>;
  /** Ids in the list already: those added and those loaded. */
  known: Set<string>;
  removed: Set<string>;
  updated: Map<string, HistoryEntry>;
}

let running: RunningLoad | null = null;

type HistoryPageReply = { entries?: unknown; total?: unknown } | null;

function pageEntries(reply: HistoryPageReply): HistoryEntry[] {
  return Array.isArray(reply?.entries) ? (reply.entries as HistoryEntry[]) : [];
}

/** Pages asked for ahead of the one being taken in: their transfers overlap. */
const PAGES_AHEAD = 3;

/**
 * Reads the whole list, a page at a time, handing each page to `take` in list order (`first` for the
 * first one, `unread` the entries after it) until `take` answers false. Once the first page has told the
 * length of the list, the next pages are asked for ahead.
 */
async function readPages(
  take: (entries: HistoryEntry[], first: boolean, unread: number) => boolean,
): Promise<void> {
  const reply = await commands.getHistoryPage(0, HISTORY_FIRST_PAGE);
  const firstPage = pageEntries(reply);
  const total = typeof reply?.total === "number" ? reply.total : firstPage.length;
  let asked = firstPage.length;
  const ahead: Promise<HistoryPageReply>[] = [];
  const askAhead = () => {
    while (ahead.length < PAGES_AHEAD && asked < total) {
      ahead.push(commands.getHistoryPage(asked, HISTORY_PAGE));
      asked += HISTORY_PAGE;
    }
  };
  // Pages no longer wanted are still read to their end natively; their failures are moot.
  const dropAhead = () => ahead.splice(0).forEach((p) => p.catch(() => {}));
  let read = firstPage.length;
  if (firstPage.length > 0) askAhead();
  if (!take(firstPage, true, firstPage.length > 0 ? Math.max(0, total - read) : 0)) return dropAhead();
  while (ahead.length > 0) {
    let page: HistoryEntry[];
    try {
      page = pageEntries(await ahead.shift()!);
    } catch (err) {
      dropAhead();
      throw err;
    }
    // An empty page: the list ended early (it is cut from a copy, so this does not happen).
    if (page.length === 0) return dropAhead();
    read += page.length;
    askAhead();
    if (!take(page, false, Math.max(0, total - read))) return dropAhead();
  }
}

export const useDictationHistoryStore = create<DictationHistoryState>()((set, get) => ({
  entries: [],
  loaded: false,
  diskUsage: null,
  unread: 0,

  async load() {
    const run: RunningLoad = { added: new Set(), known: new Set(), removed: new Set(), updated: new Map() };
    running = run;
    let latestFound = false;
    try {
      await readPages((page, first, unread) => {
        if (running !== run) return false; // cleared meanwhile: the rest of the old list is not wanted
        const fresh: HistoryEntry[] = [];
        for (const e of page) {
          if (run.known.has(e.id) || run.removed.has(e.id)) continue;
          run.known.add(e.id);
          fresh.push(run.updated.get(e.id) ?? e);
        }
        if (first) {
          // The list read replaces the one shown before, except for what the page added since it asked.
          set((s) => ({ entries: [...s.entries.filter((e) => run.added.has(e.id)), ...fresh], loaded: true, unread }));
        } else {
          set((s) => ({ entries: fresh.length > 0 ? [...s.entries, ...fresh] : s.entries, unread }));
        }
        if (!latestFound) {
          const dictation = useDictationStore.getState();
          if (dictation.latest !== null) latestFound = true;
          else {
            const newest = fresh.find((e) => !e.error);
            if (newest) {
              useDictationStore.setState({ latest: newest });
              latestFound = true;
            }
          }
        }
        if (first) void get().refreshDiskUsage();
        return true;
      });
    } catch (err) {
      logFailure("history load", err);
      set({ loaded: true });
    } finally {
      if (running === run) {
        running = null;
        set({ unread: 0 });
      }
    }
  },

  prepend(entry) {
    running?.added.add(entry.id);
    running?.known.add(entry.id);
    set((s) => ({ entries: [entry, ...s.entries.filter((e) => e.id !== entry.id)] }));
    void get().refreshDiskUsage();
  },

  update(entry) {
    running?.updated.set(entry.id, entry);
    set((s) => ({ entries: s.entries.map((e) => (e.id === entry.id ? entry : e)) }));
    if (useDictationStore.getState().latest?.id === entry.id) useDictationStore.setState({ latest: entry });
    useDictationStore.getState().entryTranscribed(entry);
    void get().refreshDiskUsage();
  },

  async remove(id) {
    const index = get().entries.findIndex((e) => e.id === id);
    if (index < 0) return;
    const before = get().entries;
    const removed = before[index];
    const nextId = before[index + 1]?.id;
    running?.removed.add(id);
    set((s) => ({ entries: s.entries.filter((e) => e.id !== id) }));
    try {
      await commands.deleteEntry(id);
      void get().refreshDiskUsage();
    } catch (err) {
      logFailure("history delete", err);
      // Put back only the removed entry, in front of the one that followed it, so entries
      // added or removed meanwhile are neither lost nor revived.
      set((s) => {
        if (s.entries.some((e) => e.id === id)) return s;
        const entries = [...s.entries];
        const at = nextId === undefined ? -1 : entries.findIndex((e) => e.id === nextId);
        entries.splice(at < 0 ? Math.min(index, entries.length) : at, 0, removed);
        return { entries };
      });
    }
  },

  async clear() {
    const previous = get().entries;
    running = null;
    set({ entries: [], unread: 0 });
    try {
      await commands.clearHistory();
      void get().refreshDiskUsage();
    } catch (err) {
      logFailure("history clear", err);
      // The native side may have removed part of the list: read back what is really there.
      try {
        const read: HistoryEntry[] = [];
        await readPages((page) => (read.push(...page), true));
        set({ entries: read });
      } catch (reloadErr) {
        logFailure("history load", reloadErr);
        set((s) => ({ entries: [...s.entries, ...previous.filter((p) => !s.entries.some((e) => e.id === p.id))] }));
      }
      void get().refreshDiskUsage();
    }
  },

  async refreshDiskUsage() {
    try {
      set({ diskUsage: await commands.getHistoryDiskUsage() });
    } catch (err) {
      logFailure("disk usage refresh", err);
    }
  },
}));

export const dictationHistoryStore = useDictationHistoryStore;

/** A change the page was shown that the native side could not save reaches the user as an error. */
export function followSaveFailures(): Promise<Unlisten> {
  return listen<unknown>("history:save_failed", (p) =>
    useDictationStore.getState().setError(errorText(p), "generic"),
  );
}
