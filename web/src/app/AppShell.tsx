// The signed-in view. Mounted afresh for every signed-in period: it subscribes to the native
// events, starts its loads, polls the engine and the microphone, and routes to the tabs.
import { useEffect, useRef, useState, type ComponentType } from "react";
import { errorText, listen, logFailure, onDragDropEvent, type Unlisten } from "../bridge";
import { commands } from "../commands";
import { Header } from "../header/Header";
import { SetupDialog } from "../setup/SetupDialog";
import { followSaveFailures, useDictationHistoryStore } from "../stores/dictationHistoryStore";
import { useDictationStore } from "../stores/dictationStore";
import { useFilesStore } from "../stores/filesStore";
import { cloudModeActive, useCloudModeActive, useSettingsStore } from "../stores/settingsStore";
import { followSetupDownloads, useSetupStore } from "../stores/setupStore";
import { useUiStore, type Tab } from "../stores/uiStore";
import { useYoutubeStore } from "../stores/youtubeStore";
import { DictateTab } from "../tabs/DictateTab";
import { DropOverlay } from "../tabs/DropOverlay";
import { FilesTab } from "../tabs/FilesTab";
import { onLimitReached, onLimitTranscribing } from "../tabs/recorder";
import { YoutubeTab } from "../tabs/YoutubeTab";
import type { LimitReached, StorageStatus, YoutubeProgress } from "../types";
import { attachAppShortcuts } from "./AppShortcuts";
import { toggleRecording } from "./toggleRecording";

export const ENGINE_POLL_MS = 1500;
/** Gaps before each silent microphone re-check: four at 1.5 s, then eight at 5 s (46 s in all). */
export const MIC_RECHECK_DELAYS_MS: readonly number[] = [
  1500, 1500, 1500, 1500, 5000, 5000, 5000, 5000, 5000, 5000, 5000, 5000,
];

/** The storage notice for a "storage_status" answer, or null when there is nothing to say. */
export function storageNotice(status: StorageStatus): string | null {
  switch (status.kind) {
    case "locked":
      return "Your saved history is locked because the desktop keyring didn't give the app its encryption key. Quit and reopen Vocarra. New dictations still work, but aren't saved until then.";
    case "key_replaced":
      return `The encryption key for your saved history was missing from the desktop keyring (Secret Service), so ${status.moved} older file(s) can't be opened. They were moved to ${status.folder}. Everything new is encrypted with a fresh key.`;
    default:
      return null;
  }
}

const TAB_VIEWS: Record<Tab, ComponentType> = {
  dictate: DictateTab,
  files: FilesTab,
  youtube: YoutubeTab,
};

export function AppShell() {
  const mounted = useRef(true);
  // The header's Setup button: null until "get_setup_status" first answers.
  const [setupReady, setSetupReady] = useState<boolean | null>(null);

  // Subscriptions, the key handler and the start calls.
  useEffect(() => {
    mounted.current = true;
    const offs: Unlisten[] = [];
    let alive = true;
    const keep = (p: Promise<Unlisten>) =>
      p.then(
        (off) => (alive ? offs.push(off) : off()),
        () => {
          // A subscription that fails is ignored.
        },
      );

    const dictation = useDictationStore.getState();
    keep(listen("hotkey:toggle", () => void toggleRecording()));
    keep(listen("recording:limit_transcribing", () => onLimitTranscribing()));
    keep(listen<LimitReached>("recording:limit_reached", (p) => onLimitReached(p)));
    keep(followSaveFailures());
    keep(listen<YoutubeProgress>("youtube:progress", (p) => useYoutubeStore.getState().onProgress(p)));
    keep(
      listen<unknown>("server:start_failed", (p) => useDictationStore.getState().showStartFailure(errorText(p))),
    );
    // Setup state and downloads belong to this signed-in period; downloads are followed
    // even while the Setup dialog is closed.
    useSetupStore.getState().reset();
    const stopSetupDownloads = followSetupDownloads();
    const detachKeys = attachAppShortcuts(window);
    keep(onDragDropEvent((e) => useFilesStore.getState().onDragDrop(e)));

    // A recording still running natively was started by an earlier page, one whose process crashed, ran
    // out of memory or reloaded: it is kept in the history as interrupted, ready to be transcribed again,
    // and the history is loaded once that is done, so it shows.
    void commands
      .keepInterruptedRecording()
      .catch(() => null)
      .then(() => useDictationHistoryStore.getState().load());
    void useSettingsStore.getState().load();
    void dictation.refreshServer();
    void dictation.refreshMic();
    commands
      .storageStatus()
      .then((status) => {
        const text = alive ? storageNotice(status) : null;
        if (text) useDictationStore.getState().setError(text, "generic");
      })
      .catch(() => {});

    return () => {
      alive = false;
      mounted.current = false;
      detachKeys();
      stopSetupDownloads();
      offs.splice(0).forEach((off) => off());
    };
  }, []);

  // The setup check: once per signed-in period, as soon as the settings have loaded.
  const loaded = useSettingsStore((s) => s.loaded);
  const setupChecked = useRef(false);
  useEffect(() => {
    if (!loaded || setupChecked.current) return;
    setupChecked.current = true;
    commands.getSetupStatus().then(
      (status) => {
        if (!mounted.current) return;
        setSetupReady(status.ready);
        if (!status.ready && !cloudModeActive()) useUiStore.getState().openSetup();
      },
      (err) => logFailure("get_setup_status", err),
    );
  }, [loaded]);

  // Closing the Setup dialog re-reads the setup state for the header's button.
  const setupOpen = useUiStore((s) => s.setupOpen);
  const wasSetupOpen = useRef(setupOpen);
  useEffect(() => {
    const closed = wasSetupOpen.current && !setupOpen;
    wasSetupOpen.current = setupOpen;
    if (!closed) return;
    commands.getSetupStatus().then(
      (status) => mounted.current && setSetupReady(status.ready),
      (err) => logFailure("get_setup_status", err),
    );
  }, [setupOpen]);

  // Engine poll: while the local engine is in use and not ready.
  const cloud = useCloudModeActive();
  const serverReady = useDictationStore((s) => s.server.ready);
  useEffect(() => {
    if (cloud || serverReady) return;
    const id = setInterval(() => void useDictationStore.getState().refreshServer(), ENGINE_POLL_MS);
    return () => clearInterval(id);
  }, [cloud, serverReady]);

  // Microphone re-check: at most twelve silent checks while access is missing.
  const micGranted = useDictationStore((s) => s.mic.granted);
  useEffect(() => {
    if (cloud || micGranted) return;
    let step = 0;
    let timer: ReturnType<typeof setTimeout>;
    const next = () => {
      if (step >= MIC_RECHECK_DELAYS_MS.length) return;
      timer = setTimeout(() => {
        step += 1;
        void useDictationStore.getState().silentRecheckMic();
        next();
      }, MIC_RECHECK_DELAYS_MS[step]);
    };
    next();
    return () => clearTimeout(timer);
  }, [cloud, micGranted]);

  const activeTab = useUiStore((s) => s.activeTab);
  const TabView = TAB_VIEWS[activeTab] ?? DictateTab;

  return (
    <div className="flex h-full flex-col gap-[20px] px-[16px] pt-[max(1.5rem,env(safe-area-inset-top))] pb-[max(1.25rem,env(safe-area-inset-bottom))] md:px-[24px]">
      <Header setupReady={setupReady} />
      <main className="flex min-h-0 flex-1 flex-col">
        <TabView />
      </main>
      <DropOverlay />
      <SetupDialog />
    </div>
  );
}
