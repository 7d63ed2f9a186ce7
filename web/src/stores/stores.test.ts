import { describe, expect, it, vi } from "vitest";
import { notifyUser } from "../lib/notify";
import { installFakeBridge } from "../test/fakeBridge";
import type { Settings, SettingsResponse } from "../types";
import { useAccountStore } from "./accountStore";
import { useDictationStore } from "./dictationStore";
import { FALLBACK_SETTINGS, cloudModeActive, useSettingsStore } from "./settingsStore";

const SAVED: Settings = { ...FALLBACK_SETTINGS, model_path: "/m/ggml-tiny.bin", hotkey: "Ctrl+Alt+Space" };
delete SAVED.cloud_api_key;

const response = (patch: Partial<SettingsResponse> = {}): SettingsResponse => ({
  settings: SAVED,
  has_cloud_api_key: false,
  settings_requires_restart: false,
  engine_start_error: null,
  ...patch,
});

describe("settingsStore", () => {
  it("loads the three fields and marks loaded; a failure keeps the fallback and still marks loaded", async () => {
    const fake = installFakeBridge().on("get_settings", response({ has_cloud_api_key: true, settings_requires_restart: true }));
    await useSettingsStore.getState().load();
    expect(useSettingsStore.getState()).toMatchObject({ settings: SAVED, hasCloudApiKey: true, requiresRestart: true, loaded: true });

    useSettingsStore.setState(useSettingsStore.getInitialState(), true);
    vi.spyOn(console, "error").mockImplementation(() => {});
    fake.fail("get_settings", "boom");
    await useSettingsStore.getState().load();
    expect(useSettingsStore.getState()).toMatchObject({ settings: FALLBACK_SETTINGS, loaded: true });
    expect(console.error).toHaveBeenCalledWith("get_settings failed", "boom");
  });

  it("saves the whole draft as s, hands an engine start error to the Dictate banner", async () => {
    const fake = installFakeBridge();
    const pending = fake.defer<SettingsResponse>("update_settings");
    const draft = { ...SAVED, cloud_provider: "none", cloud_api_key: "" };
    const saving = useSettingsStore.getState().save(draft);
    expect(useSettingsStore.getState().saving).toBe(true);
    pending.resolve(response({ engine_start_error: "Local Whisper engine stopped while starting." }));
    await saving;
    expect(fake.callsOf("update_settings")[0].args).toEqual({ s: draft });
    expect(useSettingsStore.getState().saving).toBe(false);
    expect(useDictationStore.getState()).toMatchObject({
      error: "Local Whisper engine stopped while starting.",
      errorKind: "engine_offline",
    });
  });

  it("passes a rejected save on and keeps the stored settings", async () => {
    installFakeBridge().fail("update_settings", "Choose a model from the list in Settings.");
    vi.spyOn(console, "error").mockImplementation(() => {});
    await expect(useSettingsStore.getState().save({ ...SAVED, model_path: "/x.bin" })).rejects.toBe(
      "Choose a model from the list in Settings.",
    );
    expect(useSettingsStore.getState()).toMatchObject({ saving: false, settings: FALLBACK_SETTINGS });
  });

  it.each([
    ["groq", true, true],
    ["groq", false, false],
    ["none", true, false],
  ])("cloud mode with provider %s and key %s is %s", (provider, key, active) => {
    expect(cloudModeActive({ settings: { ...SAVED, cloud_provider: provider }, hasCloudApiKey: key })).toBe(active);
  });
});

describe("dictationStore", () => {
  it("keeps the old values when a refresh fails", async () => {
    const fake = installFakeBridge().on("server_status", { ready: true, port: 8178 }).on("mic_status", { granted: true, checked: true });
    await useDictationStore.getState().refreshServer();
    await useDictationStore.getState().refreshMic();
    vi.spyOn(console, "error").mockImplementation(() => {});
    fake.fail("server_status", "x").fail("mic_status", "y");
    await useDictationStore.getState().refreshServer();
    await useDictationStore.getState().refreshMic();
    expect(useDictationStore.getState()).toMatchObject({ server: { ready: true, port: 8178 }, mic: { granted: true, checked: true } });
    expect(console.error).toHaveBeenCalledWith("server_status failed", "x");
  });

  it("recheckMic shows its progress; silentRecheckMic does not, and stops asking once granted", async () => {
    const fake = installFakeBridge();
    const pending = fake.defer("check_mic");
    const check = useDictationStore.getState().recheckMic();
    expect(useDictationStore.getState().micChecking).toBe(true);
    pending.resolve({ granted: false, checked: true });
    await check;
    expect(useDictationStore.getState().micChecking).toBe(false);

    fake.on("check_mic", { granted: true, checked: true });
    await useDictationStore.getState().silentRecheckMic();
    await useDictationStore.getState().silentRecheckMic();
    expect(fake.count("check_mic")).toBe(2);
    expect(useDictationStore.getState().micChecking).toBe(false);
  });
});

describe("accountStore", () => {
  const signedIn = { kind: "signed_in" as const, email: "a@b.c", local_transcription: true };

  it("resets the recorder only when the kind changes", () => {
    const reset = vi.fn();
    useDictationStore.setState({ resetSession: reset });
    const { apply } = useAccountStore.getState();
    apply(signedIn);
    apply({ ...signedIn, email: "other@b.c", local_transcription: false });
    apply(signedIn);
    expect(reset).toHaveBeenCalledTimes(1);
    apply({ kind: "offline" });
    expect(reset).toHaveBeenCalledTimes(2);
    expect(useAccountStore.getState().status).toEqual({ kind: "offline" });
  });

  it("resetSession clears the recorder's session fields but not the engine state", () => {
    useDictationStore.setState({
      recordState: "recording",
      recordStartedAt: 1,
      transcribeStartedAt: 2,
      error: "e",
      errorKind: "generic",
      server: { ready: true, port: 1 },
    });
    useDictationStore.getState().resetSession();
    expect(useDictationStore.getState()).toMatchObject({
      recordState: "idle",
      recordStartedAt: null,
      transcribeStartedAt: null,
      latest: null,
      error: null,
      errorKind: null,
      server: { ready: true, port: 1 },
    });
  });

  it.each([
    ["SIGN_IN_CANCELLED", null],
    ["Sign-in timed out. Try again.", "Sign-in timed out. Try again."],
    ["x SIGN_IN_CANCELLED", "x SIGN_IN_CANCELLED"],
  ])("a sign-in rejected with %j leaves error %j", async (text, error) => {
    const fake = installFakeBridge();
    const pending = fake.defer("sign_in");
    const run = useAccountStore.getState().signIn("apple");
    expect(useAccountStore.getState().signingIn).toBe("apple");
    pending.reject(text);
    await run;
    expect(fake.callsOf("sign_in")[0].args).toEqual({ provider: "apple" });
    expect(useAccountStore.getState()).toMatchObject({ signingIn: null, error });
  });

  it("applies a successful sign-in and keeps load and sign-out failures as the error", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const fake = installFakeBridge().on("sign_in", signedIn).fail("sign_out", "offline").fail("auth_status", "no state");
    await useAccountStore.getState().signIn("google");
    expect(useAccountStore.getState().status).toEqual(signedIn);
    await useAccountStore.getState().signOut();
    expect(useAccountStore.getState().error).toBe("offline");
    await useAccountStore.getState().load();
    expect(useAccountStore.getState().error).toBe("no state");
    expect(fake.count("auth_status")).toBe(1);
  });
});

describe("notifyUser", () => {
  it.each([
    ["granted", undefined, "plugin"],
    ["denied", undefined, "native"],
    ["default", true, "plugin"],
    ["default", false, "native"],
    ["throws", undefined, "native"],
  ])("permission %s (query %s) goes through %s", async (state, query, road) => {
    const fake = installFakeBridge().on("plugin:notification|is_permission_granted", query ?? false);
    if (state === "throws") fake.fail("plugin:notification|permission_state", "no plugin");
    else fake.on("plugin:notification|permission_state", state);
    await notifyUser("Title", "Body", 7001);
    if (road === "plugin") {
      expect(fake.callsOf("plugin:notification|notify")[0].args).toEqual({ options: { title: "Title", body: "Body", id: 7001 } });
      expect(fake.count("native_notify")).toBe(0);
    } else {
      expect(fake.callsOf("native_notify")[0].args).toEqual({ title: "Title", body: "Body" });
    }
  });

  it("falls back when showing throws, and only logs when the fallback fails too", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const fake = installFakeBridge()
      .on("plugin:notification|permission_state", "granted")
      .fail("plugin:notification|notify", "show failed")
      .fail("native_notify", "osascript failed: not found");
    await expect(notifyUser("T", "B")).resolves.toBeUndefined();
    expect(fake.count("native_notify")).toBe(1);
    expect(console.error).toHaveBeenCalledWith("native_notify failed", "osascript failed: not found");
  });
});
