// What is open. Outlives the signed-in view, so the active tab survives a new sign-in.
import { create } from "zustand";

export type Tab = "dictate" | "files" | "youtube";

export interface UiState {
  settingsOpen: boolean;
  setupOpen: boolean;
  activeTab: Tab;
  openSettings(): void;
  closeSettings(): void;
  openSetup(): void;
  closeSetup(): void;
  setActiveTab(tab: Tab): void;
}

export const uiInitial = { settingsOpen: false, setupOpen: false, activeTab: "dictate" as Tab };

export const useUiStore = create<UiState>()((set) => ({
  ...uiInitial,
  openSettings: () => set({ settingsOpen: true }),
  closeSettings: () => set({ settingsOpen: false }),
  openSetup: () => set({ setupOpen: true }),
  closeSetup: () => set({ setupOpen: false }),
  setActiveTab: (tab) => set({ activeTab: tab }),
}));

export const uiStore = useUiStore;
