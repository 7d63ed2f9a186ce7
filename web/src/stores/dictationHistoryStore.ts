// The dictation history. Its list, search, exports and actions come with the history view;
// the frame only needs load() at start and prepend() after a finished dictation.
import { create } from "zustand";
import type { HistoryEntry } from "../types";

export interface DictationHistoryState {
  entries: HistoryEntry[];
  load(): Promise<void>;
  prepend(entry: HistoryEntry): void;
}

export const useDictationHistoryStore = create<DictationHistoryState>()((set) => ({
  entries: [],
  async load() {},
  prepend(entry) {
    set((s) => ({ entries: [entry, ...s.entries.filter((e) => e.id !== entry.id)] }));
  },
}));

export const dictationHistoryStore = useDictationHistoryStore;
