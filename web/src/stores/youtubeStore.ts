// The YouTube tab's requests and the downloader's status. Page-wide: running requests go on
// while another tab is shown. Finished transcripts go to the shared filesStore.
import { create } from "zustand";
import { errorText } from "../bridge";
import { commands } from "../commands";
import { isDownloaderFailed } from "../lib/markers";
import { newUuid } from "../lib/uuid";
import type { DownloaderStatus, YoutubeProgress } from "../types";
import { useFilesStore } from "./filesStore";

export type YoutubeJobStatus =
  | { kind: "downloading"; fraction: number | null }
  | { kind: "transcribing" }
  | { kind: "failed"; error: string; downloaderFailed: boolean };

export interface YoutubeJob {
  id: string;
  url: string;
  language: string;
  status: YoutubeJobStatus;
}

export interface YoutubeState {
  jobs: YoutubeJob[];
  language: string | null;
  downloader: DownloaderStatus | null;
  downloaderError: string | null;
  updatingDownloader: boolean;
  setLanguage(language: string): void;
  submit(url: string, language: string): void;
  retry(id: string): void;
  dismiss(id: string): void;
  applyProgress(progress: YoutubeProgress): void;
  /** The frame's "youtube:progress" subscription. */
  onProgress(progress: YoutubeProgress): void;
  loadDownloaderStatus(): Promise<void>;
  updateDownloader(): Promise<void>;
}

const percent = (f: number | null) => (f == null ? null : Math.round(f * 100));

export const useYoutubeStore = create<YoutubeState>()((set, get) => {
  const setStatus = (id: string, status: YoutubeJobStatus) =>
    set((st) => ({ jobs: st.jobs.map((j) => (j.id === id ? { ...j, status } : j)) }));

  const run = (job: YoutubeJob) => {
    commands.transcribeYoutube(job.url, job.language, job.id).then(
      (t) => {
        set((st) => ({ jobs: st.jobs.filter((j) => j.id !== job.id) }));
        useFilesStore.getState().addTranscript(t);
      },
      (err) => {
        const error = errorText(err);
        if (!get().jobs.some((j) => j.id === job.id)) return;
        setStatus(job.id, { kind: "failed", error, downloaderFailed: isDownloaderFailed(error) });
      },
    );
  };

  return {
    jobs: [],
    language: null,
    downloader: null,
    downloaderError: null,
    updatingDownloader: false,

    setLanguage: (language) => set({ language }),

    submit(url, language) {
      const job: YoutubeJob = { id: newUuid(), url: url.trim(), language, status: { kind: "downloading", fraction: null } };
      set((st) => ({ jobs: [job, ...st.jobs] }));
      run(job);
    },

    retry(id) {
      const job = get().jobs.find((j) => j.id === id);
      if (job?.status.kind !== "failed") return;
      const next = { ...job, status: { kind: "downloading", fraction: null } as const };
      setStatus(id, next.status);
      run(next);
    },

    dismiss: (id) => set((st) => ({ jobs: st.jobs.filter((j) => j.id !== id) })),

    applyProgress(p) {
      const job = get().jobs.find((j) => j.id === p?.job_id);
      if (!job || job.status.kind === "failed") return;
      if (p.stage === "downloading") {
        const fraction = typeof p.fraction === "number" && Number.isFinite(p.fraction) ? p.fraction : null;
        if (job.status.kind === "downloading" && percent(job.status.fraction) === percent(fraction)) return;
        setStatus(job.id, { kind: "downloading", fraction });
      } else if (p.stage === "transcribing") {
        if (job.status.kind === "transcribing") return;
        setStatus(job.id, { kind: "transcribing" });
      }
    },

    onProgress(p) {
      get().applyProgress(p);
    },

    async loadDownloaderStatus() {
      try {
        set({ downloader: await commands.getDownloaderStatus(), downloaderError: null });
      } catch (err) {
        set({ downloaderError: errorText(err) });
      }
    },

    async updateDownloader() {
      set({ updatingDownloader: true, downloaderError: null });
      try {
        set({ downloader: await commands.updateDownloader() });
      } catch (err) {
        set({ downloaderError: errorText(err) });
      } finally {
        set({ updatingDownloader: false });
      }
    },
  };
});

export const youtubeStore = useYoutubeStore;

/** Jobs that have not failed: the tab's badge. */
export function youtubeBadgeCount(state: Pick<YoutubeState, "jobs">): number {
  return state.jobs.filter((j) => j.status.kind !== "failed").length;
}

export function jobStatusText(job: YoutubeJob): string {
  switch (job.status.kind) {
    case "downloading":
      return job.status.fraction == null ? "Fetching audio…" : `Downloading ${percent(job.status.fraction)}%`;
    case "transcribing":
      return "Transcribing…";
    case "failed":
      return "Failed";
  }
}

export function jobErrorText(job: YoutubeJob): string {
  if (job.status.kind !== "failed") return "";
  const { error, downloaderFailed } = job.status;
  if (!downloaderFailed) return error;
  const at = error.indexOf("DOWNLOADER_FAILED:");
  const detail = at >= 0 ? error.slice(at + "DOWNLOADER_FAILED:".length).replace(/^\s+/, "") : error;
  return `Couldn't download this video. YouTube may have changed something — updating the downloader usually fixes it. (${detail})`;
}
