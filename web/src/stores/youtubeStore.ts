// The YouTube tab's jobs. The tab itself fills this in; the frame reads the badge count and
// hands it the "youtube:progress" events.
import { create } from "zustand";
import type { YoutubeProgress } from "../types";

export interface YoutubeJob {
  id: string;
  failed: boolean;
}

export interface YoutubeState {
  jobs: YoutubeJob[];
  onProgress(progress: YoutubeProgress): void;
}

export const useYoutubeStore = create<YoutubeState>()(() => ({
  jobs: [],
  onProgress() {},
}));

export const youtubeStore = useYoutubeStore;

/** Jobs that have not failed: the tab's badge. */
export function youtubeBadgeCount(state: Pick<YoutubeState, "jobs">): number {
  return state.jobs.filter((j) => !j.failed).length;
}
