// The settings as the native side last reported them.
import { create } from "zustand";
import { logFailure } from "../bridge";
import { commands } from "../commands";
import type { Settings, SettingsResponse } from "../types";
import { useDictationStore } from "./dictationStore";

/** Shown until "get_settings" answers, and kept when it fails. */
export const FALLBACK_SETTINGS: Settings = {
  model_path: "",
  language: "en",
  threads: 8,
  prompt: null,
  auto_copy: true,
  notify_on_done: true,
  hotkey: "Alt+Space",
  input_device: null,
  cloud_provider: "none",
  floating_recorder: true,
  cloud_api_key: null,
};

export interface SettingsState {
  settings: Settings;
  hasCloudApiKey: boolean;
  requiresRestart: boolean;
  loaded: boolean;
  saving: boolean;
  load(): Promise<void>;
  /** Saves the whole draft; rejects with the native error text. */
  save(draft: Settings): Promise<SettingsResponse>;
}

export const settingsInitial = {
  settings: FALLBACK_SETTINGS,
  hasCloudApiKey: false,
  requiresRestart: false,
  loaded: false,
  saving: false,
};

function fromResponse(res: SettingsResponse) {
  return {
    settings: res.settings,
    hasCloudApiKey: res.has_cloud_api_key,
    requiresRestart: res.settings_requires_restart,
  };
}

export const useSettingsStore = create<SettingsState>()((set) => ({
  ...settingsInitial,

  async load() {
    try {
      set(fromResponse(await commands.getSettings()));
    } catch (err) {
      logFailure("get_settings", err);
    } finally {
      set({ loaded: true });
    }
  },

  async save(draft) {
    set({ saving: true });
    try {
      const res = await commands.updateSettings(draft);
      set(fromResponse(res));
      if (res.engine_start_error) {
        useDictationStore.getState().showStartFailure(res.engine_start_error);
      }
      return res;
    } catch (err) {
      logFailure("update_settings", err);
      throw err;
    } finally {
      set({ saving: false });
    }
  },
}));

export const settingsStore = useSettingsStore;

/** The cloud engine is in use: provider "groq" with a stored key. False until settings load. */
export function cloudModeActive(state: Pick<SettingsState, "settings" | "hasCloudApiKey"> = useSettingsStore.getState()): boolean {
  return state.settings.cloud_provider === "groq" && state.hasCloudApiKey;
}

export function useCloudModeActive(): boolean {
  return useSettingsStore((s) => cloudModeActive(s));
}
