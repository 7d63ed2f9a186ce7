// What happens around a finished dictation and at the native recording limit.
import { logFailure } from "../bridge";
import { wordCount } from "../lib/format";
import { copyToClipboard, notifyUser } from "../lib/notify";
import { useDictationHistoryStore } from "../stores/dictationHistoryStore";
import { RECORDING_LIMIT_MINUTES, limitText, useDictationStore } from "../stores/dictationStore";
import { useSettingsStore } from "../stores/settingsStore";
import type { HistoryEntry, LimitReached } from "../types";

export const DICTATION_NOTIFICATION_ID = 7001;
const BODY_LIMIT = 80;

/** The notification body: the whole text up to 80 units, else 77 of them and "…". */
export function notificationBody(text: string): string {
  if (text.length <= BODY_LIMIT) return text;
  return `${text.slice(0, BODY_LIMIT - 3).trimEnd()}…`;
}

/**
 * Copies and announces a finished dictation. The title says "Copied to clipboard" only when
 * the copy really landed, so a refused clipboard write never claims otherwise.
 */
export async function deliverTranscription(entry: HistoryEntry): Promise<void> {
  if (entry.error) return;
  const { auto_copy, notify_on_done } = useSettingsStore.getState().settings;
  let copied = false;
  if (auto_copy) {
    try {
      await copyToClipboard(entry.text);
      copied = true;
    } catch (err) {
      logFailure("clipboard write", err);
    }
  }
  if (!notify_on_done) return;
  const n = wordCount(entry.text);
  const words = `${n} word${n === 1 ? "" : "s"}`;
  const title = copied ? `Copied to clipboard · ${words}` : `Transcribed · ${words}`;
  void notifyUser(title, notificationBody(entry.text), DICTATION_NOTIFICATION_ID);
}

/** "recording:limit_transcribing": the native limit stop has begun transcribing. */
export function onLimitTranscribing(): void {
  useDictationStore.getState().followRecorder({ state: "transcribing" });
}

/** "recording:limit_reached": the native limit stop has ended. */
export function onLimitReached(payload: LimitReached): void {
  const entry = payload?.entry ?? null;
  const error = payload?.error ?? null;
  useDictationStore.getState().limitReached(entry, error);
  if (entry) useDictationHistoryStore.getState().prepend(entry);
  if (useSettingsStore.getState().settings.notify_on_done) {
    const title = entry && error !== null ? "Recording ended early" : `Recording stopped at ${RECORDING_LIMIT_MINUTES / 60} hours`;
    void notifyUser(title, limitText(entry, error));
  }
}
