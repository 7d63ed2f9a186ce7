import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useDictationHistoryStore } from "../stores/dictationHistoryStore";
import { useDictationStore } from "../stores/dictationStore";
import { useSettingsStore } from "../stores/settingsStore";
import { useUiStore } from "../stores/uiStore";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import type { Settings, SettingsResponse, StorageStatus } from "../types";
import { AppShell, storageNotice } from "./AppShell";

const SETTINGS: Settings = {
  model_path: "/m/ggml-base.bin",
  language: "en",
  threads: 4,
  prompt: null,
  auto_copy: true,
  notify_on_done: true,
  hotkey: "Ctrl+Alt+Space",
  input_device: null,
  cloud_provider: "none",
  floating_recorder: true,
};

function settingsReply(cloud = false): SettingsResponse {
  return {
    settings: { ...SETTINGS, cloud_provider: cloud ? "groq" : "none" },
    has_cloud_api_key: cloud,
    settings_requires_restart: false,
    engine_start_error: null,
  };
}

function shellBridge(opts: { cloud?: boolean; micGranted?: boolean; setupReady?: boolean } = {}): FakeBridge {
  return installFakeBridge()
    .on("get_settings", settingsReply(opts.cloud))
    .on("server_status", { ready: false, port: 0 })
    .on("mic_status", { granted: opts.micGranted ?? false, checked: true })
    .on("check_mic", { granted: false, checked: true })
    .on("storage_status", { kind: "encrypted" })
    .on("get_setup_status", { ready: opts.setupReady ?? true })
    .history([])
    .on("list_transcripts", []);
}

async function mount() {
  const view = render(<AppShell />);
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
  return view;
}

const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("AppShell start", () => {
  it("subscribes in order and starts its loads", async () => {
    const load = vi.fn(async () => {});
    useDictationHistoryStore.setState({ load });
    const fake = shellBridge();
    await mount();
    expect(fake.listenOrder).toEqual([
      "hotkey:toggle",
      "recording:limit_transcribing",
      "recording:limit_reached",
      "history:save_failed",
      "youtube:progress",
      "server:start_failed",
      "setup:download_progress",
      "setup:download_complete",
      "setup:download_error",
      "drag:enter",
      "drag:over",
      "drag:drop",
      "drag:leave",
    ]);
    for (const cmd of ["keep_interrupted_recording", "get_settings", "server_status", "mic_status", "storage_status", "get_setup_status"]) {
      expect(fake.count(cmd)).toBe(1);
    }
    expect(load).toHaveBeenCalledTimes(1);
    expect(useSettingsStore.getState().loaded).toBe(true);
  });

  it("keeps a recording left running by an earlier page and loads the history after it", async () => {
    const fake = shellBridge();
    const kept = fake.defer("keep_interrupted_recording");
    await mount();
    expect(fake.count("cancel_recording")).toBe(0);
    expect(fake.count("get_history_page")).toBe(0);
    await act(async () => kept.resolve({ id: "r1", error: "Transcription was interrupted." }));
    expect(fake.count("get_history_page")).toBe(1);
  });

  it("loads the history when keeping the earlier recording fails", async () => {
    const fake = shellBridge().fail("keep_interrupted_recording", "the audio worker is not running");
    await mount();
    expect(fake.count("get_history_page")).toBe(1);
  });

  it("ends its subscriptions and timers when it goes", async () => {
    const fake = shellBridge();
    const view = await mount();
    view.unmount();
    expect(fake.listeners("hotkey:toggle")).toBe(0);
    expect(fake.listeners("drag:drop")).toBe(0);
    const polls = fake.count("server_status");
    await advance(60_000);
    expect(fake.count("server_status")).toBe(polls);
    expect(fake.count("check_mic")).toBe(0);
  });

  it("turns server:start_failed into the offline-engine error", async () => {
    const fake = shellBridge();
    await mount();
    act(() => fake.emit("server:start_failed", "Local Whisper engine stopped while starting."));
    expect(useDictationStore.getState()).toMatchObject({
      error: "Local Whisper engine stopped while starting.",
      errorKind: "engine_offline",
    });
  });

  it("shows a history change that could not be saved", async () => {
    const fake = shellBridge();
    await mount();
    act(() => fake.emit("history:save_failed", "Couldn't save the history: No space left on device"));
    expect(useDictationStore.getState()).toMatchObject({
      error: "Couldn't save the history: No space left on device",
      errorKind: "generic",
    });
  });

  it.each<[StorageStatus, string | null]>([
    [{ kind: "encrypted" }, null],
    [{ kind: "locked", reason: "keyring locked" }, "Your saved history is locked because the desktop keyring didn't give the app its encryption key. Quit and reopen Vocarra. New dictations still work, but aren't saved until then."],
    [{ kind: "key_replaced", moved: 3, folder: "/d/unreadable-2025" }, "The encryption key for your saved history was missing from the desktop keyring (Secret Service), so 3 older file(s) can't be opened. They were moved to /d/unreadable-2025. Everything new is encrypted with a fresh key."],
  ])("storage status %o gives its notice", async (status, text) => {
    expect(storageNotice(status)).toBe(text);
    shellBridge().on("storage_status", status);
    await mount();
    expect(useDictationStore.getState().error).toBe(text);
    expect(useDictationStore.getState().errorKind).toBe(text ? "generic" : null);
  });
});

describe("the setup check", () => {
  it.each([
    [{ setupReady: false }, true],
    [{ setupReady: false, cloud: true }, false],
    [{ setupReady: true }, false],
  ])("with %o opens the Setup dialog: %s", async (opts, opens) => {
    shellBridge(opts);
    await mount();
    expect(useUiStore.getState().setupOpen).toBe(opens);
  });

  it("runs once per view even when settings reload, and re-reads the state when Setup closes", async () => {
    const fake = shellBridge({ setupReady: false });
    await mount();
    expect(screen.getByRole("button", { name: "Setup status" })).toHaveTextContent(/^Setup$/);
    act(() => useSettingsStore.setState({ loaded: false }));
    act(() => useSettingsStore.setState({ loaded: true }));
    // The shell's check, then the opened dialog's own refresh.
    expect(fake.count("get_setup_status")).toBe(2);

    fake.on("get_setup_status", { ready: true });
    act(() => useUiStore.getState().closeSetup());
    await advance(0);
    expect(fake.count("get_setup_status")).toBe(3);
    expect(useUiStore.getState().setupOpen).toBe(false);
    expect(screen.getByRole("button", { name: "Setup status" })).toHaveTextContent("Setup ✓");
  });

  it("drops an answer that arrives after the view has gone", async () => {
    const fake = shellBridge();
    const pending = fake.defer("get_setup_status");
    const view = await mount();
    view.unmount();
    await act(async () => pending.resolve({ ready: false }));
    expect(useUiStore.getState().setupOpen).toBe(false);
  });
});

describe("engine poll", () => {
  it("asks every 1.5 s until the server is ready", async () => {
    const fake = shellBridge({ micGranted: true });
    await mount();
    expect(screen.getByText("loading model…")).toBeInTheDocument();
    await advance(4500);
    expect(fake.count("server_status")).toBe(4);
    fake.on("server_status", { ready: true, port: 8178 });
    await advance(1500);
    expect(screen.getByText("server ready (:8178)")).toBeInTheDocument();
    await advance(15_000);
    expect(fake.count("server_status")).toBe(5);
  });

  it("does not run in cloud mode, and starts again on switching back to local", async () => {
    const fake = shellBridge({ cloud: true, micGranted: false });
    await mount();
    expect(screen.getByText("Groq Cloud · ready")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Setup status" })).toHaveTextContent(/^Setup$/);
    await advance(60_000);
    expect(fake.count("server_status")).toBe(1);
    expect(fake.count("check_mic")).toBe(0);

    act(() => useSettingsStore.setState({ hasCloudApiKey: false }));
    await advance(1500);
    expect(fake.count("server_status")).toBe(2);
    expect(fake.count("check_mic")).toBe(1);
  });
});

describe("engine start failures and the missing model", () => {
  const STOPPED = "Local Whisper engine stopped while starting. Check the model file and try restarting the app.";

  it("shows a failure that happened before the view appeared, once, in the banner and the pill", async () => {
    const fake = shellBridge({ micGranted: true }).on("server_status", { ready: false, port: 0, start_error: STOPPED });
    await mount();
    expect(useDictationStore.getState()).toMatchObject({ error: STOPPED, errorKind: "engine_offline" });
    expect(screen.getByText("Local Whisper engine is offline")).toBeInTheDocument();
    expect(screen.getByText("engine offline")).toBeInTheDocument();
    expect(screen.getByRole("status", { name: "error" })).toBeInTheDocument();

    // Dismissed, it stays away while the native side keeps reporting the same failure.
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    await advance(4500);
    expect(fake.count("server_status")).toBeGreaterThan(3);
    expect(useDictationStore.getState().error).toBeNull();

    // A new start cleared it; the same failure of that start is shown again.
    fake.on("server_status", { ready: false, port: 0, start_error: null });
    await advance(1500);
    expect(screen.getByText("loading model…")).toBeInTheDocument();
    fake.on("server_status", { ready: false, port: 0, start_error: STOPPED });
    await advance(1500);
    expect(useDictationStore.getState().error).toBe(STOPPED);
  });

  it("does not show the event's failure a second time when the poll reports it too", async () => {
    const fake = shellBridge({ micGranted: true });
    await mount();
    act(() => fake.emit("server:start_failed", STOPPED));
    act(() => useDictationStore.getState().clearError());
    fake.on("server_status", { ready: false, port: 0, start_error: STOPPED });
    await advance(3000);
    expect(useDictationStore.getState().error).toBeNull();
    expect(screen.getByText("engine offline")).toBeInTheDocument();
  });

  it("says no model while none is installed, and ready once one turns up and the engine starts", async () => {
    const fake = shellBridge({ micGranted: true }).on("server_status", { ready: false, port: 0, model_missing: true });
    await mount();
    expect(screen.getByText("no model")).toBeInTheDocument();
    expect(screen.getByRole("status", { name: "idle" })).toBeInTheDocument();
    expect(screen.queryByText("loading model…")).toBeNull();
    expect(useDictationStore.getState().error).toBeNull();

    fake.on("server_status", { ready: false, port: 0, model_missing: false });
    await advance(1500);
    expect(screen.getByText("loading model…")).toBeInTheDocument();
    fake.on("server_status", { ready: true, port: 8178, model_missing: false });
    await advance(1500);
    expect(screen.getByText("server ready (:8178)")).toBeInTheDocument();
  });

  it("shows the pill by precedence: cloud, ready, no model, failure, loading", async () => {
    const cases: [Record<string, unknown>, boolean, string][] = [
      [{ ready: true, port: 9, start_error: STOPPED }, false, "server ready (:9)"],
      [{ ready: false, port: 0, model_missing: true, start_error: STOPPED }, false, "no model"],
      [{ ready: false, port: 0, model_missing: true }, true, "Groq Cloud · ready"],
      [{ ready: false, port: 0 }, false, "loading model…"],
    ];
    for (const [status, cloud, label] of cases) {
      shellBridge({ cloud, micGranted: true }).on("server_status", status);
      const view = await mount();
      expect(screen.getByText(label)).toBeInTheDocument();
      view.unmount();
    }
  });

  it("resets what it has shown with the session, so the next signed-in period shows its failure", async () => {
    shellBridge({ micGranted: true }).on("server_status", { ready: false, port: 0, start_error: STOPPED });
    const view = await mount();
    view.unmount();
    act(() => useDictationStore.getState().resetSession());
    expect(useDictationStore.getState().error).toBeNull();
    await mount();
    expect(useDictationStore.getState().error).toBe(STOPPED);
  });
});

describe("microphone re-check", () => {
  it("asks at most 12 times in 46 s, then waits for a change", async () => {
    const fake = shellBridge({ micGranted: false });
    await mount();
    await advance(1499);
    expect(fake.count("check_mic")).toBe(0);
    await advance(1);
    expect(fake.count("check_mic")).toBe(1);
    await advance(4500); // 6 s: the four short gaps are done
    expect(fake.count("check_mic")).toBe(4);
    await advance(5000);
    expect(fake.count("check_mic")).toBe(5);
    await advance(35_000); // 46 s after the start
    expect(fake.count("check_mic")).toBe(12);
    await advance(120_000);
    expect(fake.count("check_mic")).toBe(12);
  });

  it("starts a new series from zero when access is lost again", async () => {
    const fake = shellBridge({ micGranted: false });
    fake.on("check_mic", { granted: true, checked: true });
    await mount();
    await advance(1500);
    expect(fake.count("check_mic")).toBe(1);
    await advance(60_000);
    expect(fake.count("check_mic")).toBe(1);

    fake.on("check_mic", { granted: false, checked: true });
    act(() => useDictationStore.setState({ mic: { granted: false, checked: true } }));
    await advance(1500);
    expect(fake.count("check_mic")).toBe(2);
  });
});

describe("header", () => {
  it("routes the tabs through the ui store and marks the active one", async () => {
    shellBridge({ micGranted: true });
    await mount();
    const files = screen.getByRole("tab", { name: "Uploaded audio files" });
    expect(screen.getByRole("tab", { name: "Dictate" })).toHaveAttribute("aria-selected", "true");
    expect(files).toHaveAttribute("tabindex", "-1");
    fireEvent.click(files);
    expect(useUiStore.getState().activeTab).toBe("files");
    expect(files).toHaveAttribute("aria-selected", "true");
    expect(screen.getByRole("region", { name: "Uploaded audio files" })).toBeInTheDocument();
  });

  it("reads Setup ✓ and loading model… before the first answers", () => {
    shellBridge()
      .on("get_settings", () => new Promise(() => {}))
      .on("server_status", () => new Promise(() => {}));
    render(<AppShell />);
    expect(screen.getByRole("button", { name: "Setup status" })).toHaveTextContent("Setup ✓");
    expect(screen.getByText("loading model…")).toBeInTheDocument();
    expect(screen.getByRole("status", { name: "loading" })).toBeInTheDocument();
  });
});
