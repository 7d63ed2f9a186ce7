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
  load(): Promise<void>;
  prepend(entry: HistoryEntry): void;
  update(entry: HistoryEntry): void;
  remove(id: string): Promise<void>;
  clear(): Promise<void>;
  refreshDiskUsage(): Promise<void>;
}

export const useDictationHistoryStore = create<DictationHistoryState>()((set, get) => ({
  entries: [],
  loaded: false,
  diskUsage: null,

  async load() {
    try {
      const reply = await commands.getHistory();
      const entries = Array.isArray(reply) ? reply : [];
      set({ entries, loaded: true });
      const dictation = useDictationStore.getState();
      if (dictation.latest === null) {
        const newest = entries.find((e) => !e.error);
        if (newest) useDictationStore.setState({ latest: newest });
      }
      void get().refreshDiskUsage();
    } catch (err) {
      logFailure("history load", err);
      set({ loaded: true });
    }
  },

  prepend(entry) {
    set((s) => ({ entries: [entry, ...s.entries.filter((e) => e.id !== entry.id)] }));
    void get().refreshDiskUsage();
  },

  update(entry) {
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
    set({ entries: [] });
    try {
      await commands.clearHistory();
      void get().refreshDiskUsage();
    } catch (err) {
      logFailure("history clear", err);
      // The native side may have removed part of the list: read back what is really there.
      try {
        const reply = await commands.getHistory();
        set({ entries: Array.isArray(reply) ? reply : [] });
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
