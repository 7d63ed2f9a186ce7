// The recorder's state and the engine and microphone state that the whole page reads.
// The recorder's half: start, stop, toggle and the native limit stop.
import { create } from "zustand";
import { errorText, logFailure } from "../bridge";
import { commands } from "../commands";
import type { HistoryEntry, MicStatus, ServerStatus } from "../types";
import { cloudModeActive } from "./settingsStore";

export type RecordState = "idle" | "recording" | "transcribing";
export type ErrorKind = "generic" | "cloud_unreachable" | "engine_offline" | "transcription_failed";

export interface DictationState {
  server: ServerStatus;
  mic: MicStatus;
  micChecking: boolean;
  error: string | null;
  errorKind: ErrorKind | null;
  /** The history entry the shown failure is about (a dictation that was kept but not transcribed). */
  errorEntryId: string | null;
  latest: HistoryEntry | null;
  /** The engine start failure last put in the banner, so that polling never shows it twice. */
  startFailureShown: string | null;
  recordState: RecordState;
  recordStartedAt: number | null;
  transcribeStartedAt: number | null;

  refreshServer(): Promise<void>;
  refreshMic(): Promise<void>;
  recheckMic(): Promise<void>;
  silentRecheckMic(): Promise<void>;
  setError(text: string, kind: ErrorKind): void;
  /** A failed start of the local engine: the offline-engine banner, once per failure. */
  showStartFailure(text: string): void;
  clearError(): void;
  /** A later transcription of `entry` succeeded: a failure shown about it is over. */
  entryTranscribed(entry: HistoryEntry): void;
  resetSession(): void;
  start(): Promise<void>;
  /** Stops the recording and waits for its transcription; the entry, or null when it failed. */
  stop(): Promise<HistoryEntry | null>;
  /** Starts a recording when idle, stops it when recording; the finished entry or null. */
  toggle(): Promise<HistoryEntry | null>;
  followRecorder(update: { state: "transcribing" }): void;
  limitReached(entry: HistoryEntry | null, error: string | null): void;
}

export const SILENT_MIC_TEXT =
  "Microphone unavailable or silent. Check that your mic is unmuted, the right input device is selected, and your OS Privacy → Microphone allows desktop apps.";

/** Recording limit in minutes; the native side stops at 7,200 s. */
export const RECORDING_LIMIT_MINUTES = 120;
const LIMIT_HOURS = RECORDING_LIMIT_MINUTES / 60;

/** The text shown (and notified) when the native side stopped a recording at its limit. */
export function limitText(entry: HistoryEntry | null, error: string | null): string {
  // A recording the native side ended early (its microphone or sound server went away) comes with the
  // entry and the reason.
  if (entry && error !== null) {
    return `${error} ${entry.error ? "It's in History, but it couldn't be transcribed. Press Retry there." : "The text is in History."}`;
  }
  const head = `Recording stopped at the ${LIMIT_HOURS}-hour limit.`;
  if (error !== null) return `${head} It couldn't be saved: ${error}`;
  if (entry && entry.error) return `${head} It's in History, but it couldn't be transcribed. Press Retry there.`;
  if (entry) return `${head} The text is in History.`;
  return `${head} Nothing was heard, so nothing was saved.`;
}



const sessionDefaults = {
  recordState: "idle" as RecordState,
  recordStartedAt: null,
  transcribeStartedAt: null,
  latest: null,
  error: null,
  errorKind: null,
  errorEntryId: null as string | null,
  startFailureShown: null,
};

export const dictationInitial = {
  server: { ready: false, port: 0 },
  mic: { granted: false, checked: false },
  micChecking: false,
  ...sessionDefaults,
};

export const useDictationStore = create<DictationState>()((set, get) => ({
  ...dictationInitial,

  async refreshServer() {
    let server: ServerStatus;
    try {
      server = await commands.serverStatus();
    } catch (err) {
      logFailure("server_status", err);
      return;
    }
    set({ server });
    // A start that failed before this view listened (or before a reload) is learnt here.
    const failure = server.start_error ?? null;
    if (failure === null) set({ startFailureShown: null });
    else if (failure !== get().startFailureShown) get().showStartFailure(failure);
  },

  async refreshMic() {
    try {
      set({ mic: await commands.micStatus() });
    } catch (err) {
      logFailure("mic_status", err);
    }
  },

  async recheckMic() {
    set({ micChecking: true });
    try {
      set({ mic: await commands.checkMic() });
    } catch (err) {
      logFailure("check_mic", err);
    } finally {
      set({ micChecking: false });
    }
  },

  async silentRecheckMic() {
    if (get().mic.granted) return;
    try {
      set({ mic: await commands.checkMic() });
    } catch (err) {
      logFailure("check_mic", err);
    }
  },

  setError(text, kind) {
    set({ error: text, errorKind: kind, errorEntryId: null });
  },

  showStartFailure(text) {
    set({ error: text, errorKind: "engine_offline", startFailureShown: text });
  },

  clearError() {
    set({ error: null, errorKind: null, errorEntryId: null });
  },

  entryTranscribed(entry) {
    if (!entry.error && get().errorEntryId === entry.id) get().clearError();
  },

  resetSession() {
    set({ ...sessionDefaults });
  },

  async start() {
    set({ error: null, errorKind: null, errorEntryId: null });
    try {
      await commands.startRecording();
      set({ recordState: "recording", recordStartedAt: Date.now() });
    } catch (err) {
      const text = errorText(err);
      if (text.includes("MIC_SILENT")) {
        if (cloudModeActive()) set({ error: SILENT_MIC_TEXT, errorKind: "generic" });
        else set((s) => ({ mic: { ...s.mic, granted: false } }));
      } else {
        set({ error: text, errorKind: "generic", errorEntryId: null });
      }
    }
  },

  async stop() {
    set({ recordState: "transcribing", recordStartedAt: null, transcribeStartedAt: Date.now() });
    try {
      const { entry } = await commands.stopRecording();
      if (entry.error) {
        set({
          recordState: "idle",
          transcribeStartedAt: null,
          error: entry.error,
          errorKind: entry.error.includes("CLOUD_UNREACHABLE") ? "cloud_unreachable" : "transcription_failed",
          errorEntryId: entry.id,
        });
      } else {
        set({ recordState: "idle", transcribeStartedAt: null, latest: entry });
      }
      return entry;
    } catch (err) {
      const text = errorText(err);
      set({ recordState: "idle", recordStartedAt: null, transcribeStartedAt: null });
      if (text.includes("not recording")) {
        // The native limit stop got there first; nothing to tell.
      } else if (text.includes("MIC_OPEN_FAILED")) {
        set({ mic: { granted: false, checked: true } });
      } else if (text.includes("MIC_SILENT")) {
        if (cloudModeActive()) set({ error: SILENT_MIC_TEXT, errorKind: "generic" });
        else set((s) => ({ mic: { ...s.mic, granted: false } }));
      } else {
        set({ error: text, errorKind: "generic", errorEntryId: null });
      }
      return null;
    }
  },

  async toggle() {
    const state = get().recordState;
    if (state === "idle") {
      await get().start();
      return null;
    }
    if (state === "recording") return get().stop();
    return null;
  },

  followRecorder(update) {
    if (update.state === "transcribing") {
      set({ recordState: "transcribing", recordStartedAt: null, transcribeStartedAt: Date.now() });
    }
  },

  limitReached(entry, error) {
    set({
      recordState: "idle",
      recordStartedAt: null,
      transcribeStartedAt: null,
      error: limitText(entry, error),
      errorKind: "generic",
      errorEntryId: entry && entry.error ? entry.id : null,
    });
  },
}));

export const dictationStore = useDictationStore;
