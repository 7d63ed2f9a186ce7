// The Setup dialog's state: the last setup answer and the model downloads. Both outlive the
// dialog; the signed-in view resets them and follows the download events for its whole life,
// so a download finishing while the dialog is closed still shows as installed.
import { create } from "zustand";
import { errorText, listen, logFailure, type Unlisten } from "../bridge";
import { commands } from "../commands";
import type { DownloadCompletePayload, DownloadErrorPayload, DownloadProgressPayload, SetupStatus } from "../types";

export type DownloadState =
  | { kind: "downloading"; downloaded: number; total: number | null }
  | { kind: "installed" }
  | { kind: "error"; message: string };

export interface SetupState {
  status: SetupStatus | null;
  running: boolean;
  error: string | null;
  downloads: Record<string, DownloadState>;
  refresh(): Promise<void>;
  download(id: string): Promise<void>;
  cancel(id: string): Promise<void>;
  deleteModel(id: string, filename: string): Promise<void>;
  onProgress(p: DownloadProgressPayload): void;
  onComplete(p: DownloadCompletePayload): void;
  onError(p: DownloadErrorPayload): void;
  reset(): void;
}

const initial = { status: null, running: false, error: null, downloads: {} };

export const useSetupStore = create<SetupState>()((set, get) => {
  const put = (id: string, state: DownloadState | null) =>
    set((s) => {
      const downloads = { ...s.downloads };
      if (state) downloads[id] = state;
      else delete downloads[id];
      return { downloads };
    });
  return {
    ...initial,

    async refresh() {
      set({ running: true, error: null });
      try {
        set({ status: await commands.getSetupStatus() });
      } catch (err) {
        set({ error: errorText(err) });
      } finally {
        set({ running: false });
      }
    },

    async download(id) {
      put(id, { kind: "downloading", downloaded: 0, total: null });
      try {
        await commands.downloadModel(id);
      } catch (err) {
        put(id, { kind: "error", message: errorText(err) });
      }
    },

    async cancel(id) {
      try {
        await commands.cancelModelDownload(id);
      } catch (err) {
        logFailure("cancel download", err);
      }
      put(id, null);
    },

    async deleteModel(id, filename) {
      try {
        await commands.deleteModel(filename);
      } catch (err) {
        logFailure("delete model", err);
        return;
      }
      put(id, null);
      await get().refresh();
    },

    onProgress(p) {
      put(p.id, { kind: "downloading", downloaded: p.downloaded, total: p.total ?? null });
    },

    onComplete(p) {
      put(p.id, { kind: "installed" });
      void get().refresh();
    },

    onError(p) {
      put(p.id, { kind: "error", message: p.error });
    },

    reset() {
      set({ ...initial });
    },
  };
});

/** Follows the three download events; the returned function ends the subscriptions. */
export function followSetupDownloads(): Unlisten {
  const offs: Unlisten[] = [];
  let alive = true;
  const keep = (p: Promise<Unlisten>) =>
    p.then(
      (off) => (alive ? offs.push(off) : off()),
      (err) => logFailure("setup download subscription", err),
    );
  const store = () => useSetupStore.getState();
  keep(listen<DownloadProgressPayload>("setup:download_progress", (p) => store().onProgress(p)));
  keep(listen<DownloadCompletePayload>("setup:download_complete", (p) => store().onComplete(p)));
  keep(listen<DownloadErrorPayload>("setup:download_error", (p) => store().onError(p)));
  return () => {
    alive = false;
    offs.splice(0).forEach((off) => off());
  };
}

/** Size text of a download: B, then KB and MB with one decimal, GB with two. */
export function formatDownloadSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(2)} GB`;
}
