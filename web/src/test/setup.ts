import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach, beforeEach } from "vitest";
import { setBridge } from "../bridge";
import { useAccountStore } from "../stores/accountStore";
import { useDictationHistoryStore } from "../stores/dictationHistoryStore";
import { useDictationStore } from "../stores/dictationStore";
import { useFilesStore } from "../stores/filesStore";
import { useSettingsStore } from "../stores/settingsStore";
import { useUiStore } from "../stores/uiStore";
import { useYoutubeStore } from "../stores/youtubeStore";

const stores = [
  useAccountStore,
  useDictationStore,
  useDictationHistoryStore,
  useFilesStore,
  useSettingsStore,
  useUiStore,
  useYoutubeStore,
] as const;

// Every test starts from fresh stores (actions included) and without a bridge; tests install
// the fake they need.
beforeEach(() => {
  for (const store of stores) (store.setState as (s: unknown, replace: true) => void)(store.getInitialState(), true);
});

afterEach(() => {
  cleanup();
  setBridge(null);
});
