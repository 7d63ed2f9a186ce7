// The recorder's state and the engine and microphone state that the whole page reads.
// The recorder's own actions (start, stop, toggle, followRecorder, limitReached, allowMic)
// come with the Dictate tab; until then toggle only answers null.
import { create } from "zustand";
import { logFailure } from "../bridge";
import { commands } from "../commands";
import type { HistoryEntry, MicStatus, ServerStatus } from "../types";

export type RecordState = "idle" | "recording" | "transcribing";
export type ErrorKind = "generic" | "cloud_unreachable" | "engine_offline" | "transcription_failed";

export interface DictationState {
  server: ServerStatus;
  mic: MicStatus;
  micChecking: boolean;
  error: string | null;
  errorKind: ErrorKind | null;
  latest: HistoryEntry | null;
  recordState: RecordState;
  recordStartedAt: number | null;
  transcribeStartedAt: number | null;

  refreshServer(): Promise<void>;
  refreshMic(): Promise<void>;
  recheckMic(): Promise<void>;
  silentRecheckMic(): Promise<void>;
  setError(text: string, kind: ErrorKind): void;
  clearError(): void;
  resetSession(): void;
  /** Starts a recording when idle, stops it when recording; the finished entry or null. */
  toggle(): Promise<HistoryEntry | null>;
}

const sessionDefaults = {
  recordState: "idle" as RecordState,
  recordStartedAt: null,
  transcribeStartedAt: null,
  latest: null,
  error: null,
  errorKind: null,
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
    try {
      set({ server: await commands.serverStatus() });
    } catch (err) {
      logFailure("server_status", err);
    }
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
    set({ error: text, errorKind: kind });
  },

  clearError() {
    set({ error: null, errorKind: null });
  },

  resetSession() {
    set({ ...sessionDefaults });
  },

  async toggle() {
    return null;
  },
}));

export const dictationStore = useDictationStore;
