// What happens around a finished dictation and at the native recording limit. The Dictate tab
// brings the copy-and-notify delivery and the limit texts; the frame calls these hooks.
import type { HistoryEntry, LimitReached } from "../types";

/** Copies and announces a finished dictation. */
export function deliverTranscription(entry: HistoryEntry): void {
  void entry;
}

/** "recording:limit_transcribing": the native limit stop has begun transcribing. */
export function onLimitTranscribing(): void {}

/** "recording:limit_reached": the native limit stop has ended. */
export function onLimitReached(payload: LimitReached): void {
  void payload;
}
