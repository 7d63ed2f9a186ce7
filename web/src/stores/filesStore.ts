// The page's store of transcripts, dropped files and the transcription queue. Shared by the
// Uploaded audio files tab, the YouTube tab and the transcript cards; it outlives the tabs, so
// switching tabs keeps dropped files, the queue and running transcriptions.
import { create } from "zustand";
import { errorText, logFailure, type DragDropEvent } from "../bridge";
import { commands } from "../commands";
import { newUuid } from "../lib/uuid";
import type { Transcript, TranscriptMeta, TranscriptsDiskUsage } from "../types";
import { useUiStore } from "./uiStore";

/** At most this many transcribe_file_verbose requests are in flight. */
export const MAX_RUNNING = 2;

export type PendingStatus = "analyzing" | "ready" | "transcribing" | "done" | "error";

export interface PendingFile {
  id: string;
  batchId: string;
  droppedAt: string;
  path: string;
  filename: string;
  language: string;
  status: PendingStatus;
  transcriptId?: string;
  message?: string;
  duration_ms: number | null;
  peaks: number[] | null;
}

export type QueueStatus = "queued" | "running" | "done" | "failed" | "cancelled";

export interface QueueItem {
  id: string;
  path: string;
  filename: string;
  language: string;
  batchId: string;
  status: QueueStatus;
  transcriptId?: string;
  error?: string;
}

export interface FilesState {
  list: TranscriptMeta[];
  details: Record<string, Transcript>;
  pending: PendingFile[];
  queue: QueueItem[];
  runningCount: number;
  defaultLanguage: string;
  loaded: boolean;
  diskUsage: TranscriptsDiskUsage | null;
  /** Files are being dragged over the Uploaded audio files tab. */
  hovering: boolean;

  refresh(): Promise<void>;
  refreshDiskUsage(): Promise<void>;
  loadDetail(id: string): Promise<Transcript | null>;
  addBatch(paths: string[], names?: (string | undefined)[]): void;
  setPendingLanguage(id: string, language: string): void;
  removePending(id: string): void;
  clearBatch(batchId: string): void;
  transcribePending(id: string): void;
  transcribeBatch(batchId: string): void;
  cancel(id: string): void;
  retry(id: string): void;
  /** Runs the analysis again for a card whose analysis failed. */
  reanalyze(id: string): void;
  removeFromQueue(id: string): void;
  clearFinishedQueue(): void;
  deleteTranscript(id: string): Promise<void>;
  addTranscript(t: Transcript): void;
  clearTranscripts(ids: string[]): Promise<void>;
  setDefaultLanguage(language: string): void;
  /** The window's drag-and-drop events (subscribed by the signed-in frame). */
  onDragDrop(event: DragDropEvent): void;
}

/** The last component of a path, split at a slash or a backslash. */
export function baseName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? path;
}

export function toTranscriptMeta(t: Transcript): TranscriptMeta {
  return {
    id: t.id,
    filename: t.filename,
    language: t.language,
    duration_ms: t.duration_ms,
    created_at: t.created_at,
    engine: t.engine,
    source_url: t.source_url ?? null,
    segment_count: t.segments.length,
    has_audio: t.audio_path != null,
  };
}

const withFirst = (list: TranscriptMeta[], meta: TranscriptMeta) => [meta, ...list.filter((m) => m.id !== meta.id)];

export const useFilesStore = create<FilesState>()((set, get) => {
  // The one place that starts transcriptions.
  const pump = () => {
    for (;;) {
      const s = get();
      if (s.runningCount >= MAX_RUNNING) return;
      const item = s.queue.find((q) => q.status === "queued");
      if (!item) return;
      const peaks = s.pending.find((p) => p.id === item.id)?.peaks ?? null;
      set({
        runningCount: s.runningCount + 1,
        queue: s.queue.map((q) => (q.id === item.id ? { ...q, status: "running" } : q)),
      });
      commands.transcribeFileVerbose(item.path, item.language, peaks).then(
        (t) => {
          set((st) => ({
            list: withFirst(st.list, toTranscriptMeta(t)),
            details: { ...st.details, [t.id]: t },
            queue: st.queue.map((q) => (q.id === item.id ? { ...q, status: "done", transcriptId: t.id, error: undefined } : q)),
            pending: st.pending.map((p) =>
              p.id === item.id ? { ...p, status: "done", transcriptId: t.id, message: undefined } : p,
            ),
            runningCount: Math.max(0, st.runningCount - 1),
          }));
          void get().refreshDiskUsage();
          setTimeout(pump, 0);
        },
        (err) => {
          const text = errorText(err);
          set((st) => ({
            queue: st.queue.map((q) => (q.id === item.id ? { ...q, status: "failed", error: text } : q)),
            pending: st.pending.map((p) => (p.id === item.id ? { ...p, status: "error", message: text } : p)),
            runningCount: Math.max(0, st.runningCount - 1),
          }));
          setTimeout(pump, 0);
        },
      );
    }
  };

  // Queues the given ready files. A file that already has a (cancelled or failed) queue item
  // reuses it in its old place, so there is never more than one item per file id.
  const enqueue = (files: PendingFile[]) => {
    if (files.length === 0) return;
    const ids = new Set(files.map((f) => f.id));
    set((st) => {
      const queue = st.queue.map((q) => {
        const f = files.find((x) => x.id === q.id);
        if (!f || q.status === "queued" || q.status === "running") return q;
        return { ...q, path: f.path, filename: f.filename, language: f.language, status: "queued" as const, error: undefined, transcriptId: undefined };
      });
      const known = new Set(st.queue.map((q) => q.id));
      for (const f of files) {
        if (known.has(f.id)) continue;
        queue.push({ id: f.id, path: f.path, filename: f.filename, language: f.language, batchId: f.batchId, status: "queued" });
      }
      return {
        queue,
        pending: st.pending.map((p) => (ids.has(p.id) ? { ...p, status: "transcribing" as const, message: undefined } : p)),
      };
    });
    pump();
  };

  const analyze = (f: PendingFile) => {
    const settle = (change: Partial<PendingFile>) =>
      set((st) => ({
        pending: st.pending.map((p) => (p.id === f.id && p.status === "analyzing" ? { ...p, ...change } : p)),
      }));
    commands.analyzeAudioFile(f.path).then(
      (a) => settle({ status: "ready", duration_ms: a.duration_ms, peaks: a.peaks }),
      (err) => settle({ status: "error", message: errorText(err) }),
    );
  };

  const dropDone = (pending: PendingFile[], gone: Set<string>) =>
    pending.filter((p) => !(p.status === "done" && p.transcriptId !== undefined && gone.has(p.transcriptId)));

  const forget = (ids: Set<string>) =>
    set((st) => {
      const details = { ...st.details };
      for (const id of ids) delete details[id];
      return { list: st.list.filter((m) => !ids.has(m.id)), details, pending: dropDone(st.pending, ids) };
    });

  return {
    list: [],
    details: {},
    pending: [],
    queue: [],
    runningCount: 0,
    defaultLanguage: "auto",
    loaded: false,
    diskUsage: null,
    hovering: false,

    async refresh() {
      try {
        const list = await commands.listTranscripts();
        set({ list: Array.isArray(list) ? list : [], loaded: true });
        await get().refreshDiskUsage();
      } catch (err) {
        logFailure("list_transcripts", err);
        set({ loaded: true });
      }
    },

    async refreshDiskUsage() {
      try {
        set({ diskUsage: await commands.getTranscriptsDiskUsage() });
      } catch (err) {
        logFailure("get_transcripts_disk_usage", err);
      }
    },

    async loadDetail(id) {
      const cached = get().details[id];
      if (cached) return cached;
      try {
        const t = await commands.getTranscript(id);
        set((st) => ({ details: { ...st.details, [id]: t } }));
        return t;
      } catch (err) {
        logFailure("get_transcript", err);
        return null;
      }
    },

    addBatch(paths, names = []) {
      if (paths.length === 0) return;
      const batchId = newUuid();
      const droppedAt = new Date().toISOString();
      const language = get().defaultLanguage;
      const files: PendingFile[] = paths.map((path, i) => ({
        id: newUuid(),
        batchId,
        droppedAt,
        path,
        filename: names[i] || path,
        language,
        status: "analyzing",
        duration_ms: null,
        peaks: null,
      }));
      set((st) => ({ pending: [...files, ...st.pending] }));
      for (const f of files) analyze(f);
    },

    reanalyze(id) {
      const f = get().pending.find((p) => p.id === id);
      if (f?.status !== "error" || get().queue.some((q) => q.id === id)) return;
      set((st) => ({
        pending: st.pending.map((p) => (p.id === id ? { ...p, status: "analyzing", message: undefined } : p)),
      }));
      analyze(f);
    },

    setPendingLanguage(id, language) {
      set((st) => ({ pending: st.pending.map((p) => (p.id === id ? { ...p, language } : p)) }));
    },

    removePending(id) {
      set((st) => ({ pending: st.pending.filter((p) => p.id !== id) }));
    },

    clearBatch(batchId) {
      set((st) => ({ pending: st.pending.filter((p) => p.batchId !== batchId) }));
    },

    transcribePending(id) {
      const f = get().pending.find((p) => p.id === id);
      if (f?.status === "ready") enqueue([f]);
    },

    transcribeBatch(batchId) {
      enqueue(get().pending.filter((p) => p.batchId === batchId && p.status === "ready"));
    },

    cancel(id) {
      const item = get().queue.find((q) => q.id === id);
      if (item?.status !== "queued") return;
      set((st) => ({
        queue: st.queue.map((q) => (q.id === id ? { ...q, status: "cancelled" } : q)),
        pending: st.pending.map((p) => (p.id === id && p.status === "transcribing" ? { ...p, status: "ready" } : p)),
      }));
    },

    retry(id) {
      const item = get().queue.find((q) => q.id === id);
      if (item?.status !== "failed" && item?.status !== "cancelled") return;
      set((st) => ({
        queue: st.queue.map((q) => (q.id === id ? { ...q, status: "queued", error: undefined } : q)),
        pending: st.pending.map((p) => (p.id === id ? { ...p, status: "transcribing", message: undefined } : p)),
      }));
      pump();
    },

    removeFromQueue(id) {
      set((st) => ({ queue: st.queue.filter((q) => q.id !== id) }));
    },

    clearFinishedQueue() {
      set((st) => ({ queue: st.queue.filter((q) => q.status === "queued" || q.status === "running") }));
    },

    async deleteTranscript(id) {
      try {
        await commands.deleteTranscript(id);
      } catch (err) {
        logFailure("delete_transcript", err);
        throw err;
      }
      forget(new Set([id]));
      void get().refreshDiskUsage();
    },

    addTranscript(t) {
      set((st) => ({ list: withFirst(st.list, toTranscriptMeta(t)), details: { ...st.details, [t.id]: t } }));
      void get().refreshDiskUsage();
    },

    async clearTranscripts(ids) {
      const results = await Promise.allSettled(ids.map((id) => commands.deleteTranscript(id)));
      const gone = new Set(ids.filter((_, i) => results[i].status === "fulfilled"));
      forget(gone);
      void get().refreshDiskUsage();
      const failed = ids.length - gone.size;
      if (failed > 0) throw `Failed to delete ${failed} transcript(s)`;
    },

    setDefaultLanguage(language) {
      set({ defaultLanguage: language });
    },

    onDragDrop(event) {
      if (useUiStore.getState().activeTab !== "files") {
        if (get().hovering) set({ hovering: false });
        return;
      }
      switch (event.type) {
        case "enter":
        case "over":
          if (!get().hovering) set({ hovering: true });
          return;
        case "leave":
          set({ hovering: false });
          return;
        case "drop":
          set({ hovering: false });
          if (event.paths.length > 0) get().addBatch(event.paths, event.paths.map(baseName));
          return;
      }
    },
  };
});

export const filesStore = useFilesStore;

/** Queue items that are queued or running: the tab's badge. */
export function filesBadgeCount(state: Pick<FilesState, "queue">): number {
  return state.queue.filter((q) => q.status === "queued" || q.status === "running").length;
}

/** The file name of the first running transcription, or null: the overlay's "processing". */
export function processingName(state: Pick<FilesState, "queue">): string | null {
  return state.queue.find((q) => q.status === "running")?.filename ?? null;
}

/** A transcript of the Uploaded audio files tab carries no source link. */
export const isFileTranscript = (m: TranscriptMeta) => m.source_url == null;
