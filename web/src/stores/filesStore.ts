// The Uploaded audio files tab's queue. The tab itself fills this in; the frame reads the
// badge count and hands it the window's drag-and-drop events.
import { create } from "zustand";
import type { DragDropEvent } from "../bridge";

export type QueueStatus = "queued" | "running" | "done" | "failed" | "cancelled";

export interface QueueItem {
  id: string;
  status: QueueStatus;
}

export interface FilesState {
  queue: QueueItem[];
  onDragDrop(event: DragDropEvent): void;
}

export const useFilesStore = create<FilesState>()(() => ({
  queue: [],
  onDragDrop() {},
}));

export const filesStore = useFilesStore;

/** Queue items that are queued or running: the tab's badge. */
export function filesBadgeCount(state: Pick<FilesState, "queue">): number {
  return state.queue.filter((q) => q.status === "queued" || q.status === "running").length;
}
