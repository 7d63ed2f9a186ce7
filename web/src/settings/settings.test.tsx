import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { SettingsButton } from "../header/SettingsButton";
import { useAccountStore } from "../stores/accountStore";
import { FALLBACK_SETTINGS, useSettingsStore } from "../stores/settingsStore";
import { useUiStore } from "../stores/uiStore";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import type { Settings, SettingsResponse } from "../types";
import { clampThreads } from "./SettingsDialog";

const STORED: Settings = {
  model_path: "/home/u/whisper-models/ggml-base.en.bin",
  language: "en",
  threads: 4,
  prompt: null,
  auto_copy: true,
  notify_on_done: false,
  hotkey: "Ctrl+Alt+Space",
  input_device: null,
  cloud_provider: "none",
  floating_recorder: true,
};

const MODELS = [
  { path: "/home/u/whisper-models/ggml-base.en.bin", filename: "ggml-base.en.bin", size_bytes: 147_951_465 },
  { path: "/home/u/whisper-models/ggml-large-v3-turbo.bin", filename: "ggml-large-v3-turbo.bin", size_bytes: 1_624_555_275 },
];
const DEVICES = [
  { id: "usb", name: "USB Mic", is_default: false },
  { id: "builtin", name: "Built-in", is_default: true },
];

function reply(settings: Settings, hasKey = false): SettingsResponse {
  return { settings, has_cloud_api_key: hasKey, settings_requires_restart: false, engine_start_error: null };
}

async function openWith(opts: { stored?: Partial<Settings>; hasKey?: boolean; models?: unknown; devices?: unknown } = {}): Promise<FakeBridge> {
  const fake = installFakeBridge()
    .on("list_models", opts.models ?? MODELS)
    .on("list_input_devices", opts.devices ?? DEVICES);
  useSettingsStore.setState({ settings: { ...STORED, ...opts.stored }, hasCloudApiKey: opts.hasKey ?? false, loaded: true });
  useAccountStore.setState({ status: { kind: "signed_in", email: "ana@example.com", local_transcription: true } });
  render(<SettingsButton />);
  await act(async () => useUiStore.getState().openSettings());
  return fake;
}

const saveButton = () => screen.getByRole("button", { name: "Save" });
const dialog = () => screen.getByRole("dialog", { name: "Settings" });

describe("Settings dialog draft", () => {
  it("opens from the gear, lists models and devices, and keeps Save off until something changes", async () => {
    installFakeBridge().on("list_models", MODELS).on("list_input_devices", DEVICES);
    render(<SettingsButton />);
    await userEvent.click(screen.getByRole("button", { name: "Open settings" }));
    expect(dialog()).toBeInTheDocument();
    expect(await screen.findByText("2 models found in ~/whisper-models/.")).toBeInTheDocument();
    expect(screen.getByRole("option", { name: "System default (Built-in)" })).toBeInTheDocument();
    expect(screen.getByRole("option", { name: "Built-in · default" })).toBeInTheDocument();
    expect(screen.getByRole("option", { name: "Large v3 Turbo · 1.5 GB" })).toBeInTheDocument();
    expect(saveButton()).toBeDisabled();
  });

  it("enables Save for a change and disables it again when the change is undone", async () => {
    await openWith();
    await screen.findByText("2 models found in ~/whisper-models/.");
    const language = screen.getByLabelText("Language");
    await userEvent.selectOptions(language, "de");
    expect(saveButton()).toBeEnabled();
    await userEvent.selectOptions(language, "en");
    expect(saveButton()).toBeDisabled();
    await userEvent.click(screen.getByRole("switch", { name: "Notify when done" }));
    expect(saveButton()).toBeEnabled();
  });

  it("counts a typed-then-cleared key as a change, since the stored settings carry no key field", async () => {
    await openWith({ stored: { cloud_provider: "groq" } });
    const key = screen.getByLabelText("Groq API key");
    await userEvent.type(key, "gsk_1");
    await userEvent.clear(key);
    expect(saveButton()).toBeEnabled();
  });

  it.each([
    ["40", 16],
    ["", 1],
    ["0", 1],
    ["-3", 1],
    ["7", 7],
    ["2.6", 2],
  ])("threads typed as %j store %d", (typed, stored) => expect(clampThreads(typed)).toBe(stored));

  it("clamps the threads field and stores a blank prompt as null", async () => {
    const fake = await openWith();
    fake.on("update_settings", (args: Record<string, unknown>) => reply(args.s as Settings));
    fireEvent.change(screen.getByLabelText("Threads"), { target: { value: "40" } });
    expect(screen.getByLabelText("Threads")).toHaveValue(16);
    await userEvent.type(screen.getByLabelText(/Initial prompt/), "   ");
    await userEvent.click(saveButton());
    expect(fake.callsOf("update_settings")[0].args.s).toMatchObject({ threads: 16, prompt: null });
  });

  it("marks a missing microphone and a missing model", async () => {
    await openWith({ stored: { input_device: "Old Headset", model_path: "/gone/ggml-small.bin" } });
    expect(await screen.findByRole("option", { name: "Old Headset (not available)" })).toBeInTheDocument();
    expect(screen.getByText("Saved microphone not connected. Recordings will fall back to the system default.")).toBeInTheDocument();
    const model = screen.getByLabelText("Model") as HTMLSelectElement;
    expect(model.options[0].textContent).toBe("/gone/ggml-small.bin (missing)");
    expect(model).toHaveValue("/gone/ggml-small.bin");
  });

  it("shows System default and the download hint when nothing is found", async () => {
    await openWith({ stored: { input_device: "Old Headset" }, models: [], devices: [] });
    await waitFor(() => expect(screen.getByText(/Download one:/)).toBeInTheDocument());
    const mic = screen.getByLabelText("Microphone") as HTMLSelectElement;
    expect(Array.from(mic.options).map((o) => o.textContent)).toEqual(["System default"]);
    expect(screen.getByText(/mkdir -p ~\/whisper-models/)).toBeInTheDocument();
    expect(screen.getByText("Applies to the next recording — no restart needed.")).toBeInTheDocument();
  });
});

describe("Settings dialog saving", () => {
  it("closes after a successful save and keeps the dialog and draft after a rejected one", async () => {
    const fake = await openWith();
    fake.fail("update_settings", "settings write failed: disk full");
    vi.spyOn(console, "error").mockImplementation(() => {});
    await userEvent.selectOptions(screen.getByLabelText("Language"), "fr");
    await userEvent.click(saveButton());
    expect(within(dialog()).getByRole("alert")).toHaveTextContent("settings write failed: disk full");
    expect(screen.getByLabelText("Language")).toHaveValue("fr");

    const pending = fake.defer<SettingsResponse>("update_settings");
    await userEvent.click(saveButton());
    expect(screen.getByRole("button", { name: /Saving…/ })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Cancel" })).toBeDisabled();
    await act(async () => pending.resolve(reply({ ...STORED, language: "fr" })));
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    expect(useSettingsStore.getState().settings.language).toBe("fr");
  });

  it("replaces the fallback draft when the real settings arrive while open", async () => {
    await openWith({ stored: FALLBACK_SETTINGS });
    expect(screen.getByLabelText("Threads")).toHaveValue(8);
    act(() => useSettingsStore.setState({ settings: STORED }));
    expect(screen.getByLabelText("Threads")).toHaveValue(4);
    expect(saveButton()).toBeDisabled();
  });

  it("shows the restart notice while the native side asks for it", async () => {
    await openWith();
    act(() => useSettingsStore.setState({ requiresRestart: true }));
    expect(screen.getByText("Settings changed. Restart the app for the new configuration to take effect.")).toBeInTheDocument();
  });
});

describe("Groq key states", () => {
  it("with a stored key: placeholder, two-click removal sends the empty text", async () => {
    const fake = await openWith({ stored: { cloud_provider: "groq" }, hasKey: true });
    fake.on("update_settings", (args: Record<string, unknown>) => reply(args.s as Settings, false));
    const key = screen.getByLabelText("Groq API key");
    expect(key).toHaveAttribute("placeholder", "Saved in your keychain · type a new key to replace it");
    expect(screen.queryByText(/Add a key to enable cloud transcription/)).not.toBeInTheDocument();

    await userEvent.click(screen.getByRole("button", { name: "Remove saved key" }));
    await userEvent.click(screen.getByRole("button", { name: "Remove key? — click again to confirm" }));
    expect(screen.getByText("The saved key is removed from your keychain when you save.")).toBeInTheDocument();
    expect(screen.getByText(/Add a key to enable cloud transcription/)).toBeInTheDocument();
    expect(key).toHaveAttribute("placeholder", "gsk_…");

    await userEvent.click(saveButton());
    expect(fake.callsOf("update_settings")[0].args.s).toMatchObject({ cloud_api_key: "" });
    expect(useSettingsStore.getState().hasCloudApiKey).toBe(false);
  });

  it("without a key: the warning shows, Save stays allowed, typing a key hides the warning", async () => {
    await openWith();
    await userEvent.selectOptions(screen.getByLabelText("Cloud transcription"), "groq");
    expect(screen.getByText(/Add a key to enable cloud transcription/)).toBeInTheDocument();
    expect(screen.getByText("Model: whisper-large-v3-turbo · free plan: 2 h of audio an hour")).toBeInTheDocument();
    expect(saveButton()).toBeEnabled();
    await userEvent.type(screen.getByLabelText("Groq API key"), "gsk_abc");
    expect(screen.queryByText(/Add a key to enable cloud transcription/)).not.toBeInTheDocument();
  });

  it("opens the key console through the native side instead of navigating", async () => {
    const fake = await openWith({ stored: { cloud_provider: "groq" } });
    fake.fail("open_groq_keys_page", "Couldn't open your browser: none");
    await userEvent.click(screen.getByRole("link", { name: "console.groq.com/keys" }));
    expect(fake.count("open_groq_keys_page")).toBe(1);
  });
});

describe("Global hotkey field", () => {
  const field = () => screen.getByRole("button", { name: "Record global hotkey" });

  it("captures Alt then Space as Alt+Space, before the dialog's own Escape and Space handling", async () => {
    await openWith();
    expect(field()).toHaveTextContent("Ctrl+Alt+Space");
    await userEvent.click(field());
    expect(field()).toHaveTextContent("Press a key combination…");
    fireEvent.keyDown(window, { key: "Alt", code: "AltLeft", altKey: true });
    expect(field()).toHaveTextContent("Alt+…");
    fireEvent.keyDown(window, { key: " ", code: "Space", altKey: true });
    expect(field()).toHaveTextContent("Alt+Space");
    expect(field()).not.toHaveFocus();
    expect(saveButton()).toBeEnabled();
  });

  it("previews Shift alone, keeps the old shortcut on Escape, and the dialog stays open", async () => {
    await openWith();
    await userEvent.click(field());
    fireEvent.keyDown(window, { key: "Shift", code: "ShiftLeft", shiftKey: true });
    expect(field()).toHaveTextContent("Shift+…");
    fireEvent.keyDown(document.activeElement ?? window, { key: "Escape", code: "Escape" });
    expect(field()).toHaveTextContent("Ctrl+Alt+Space");
    expect(dialog()).toBeInTheDocument();
    expect(saveButton()).toBeDisabled();
  });

  it("ends capturing without a change on a mouse press outside", async () => {
    await openWith();
    await userEvent.click(field());
    fireEvent.mouseDown(screen.getByLabelText("Language"));
    expect(field()).toHaveTextContent("Ctrl+Alt+Space");
  });
});

describe("Diagnostics", () => {
  it.each([
    {
      name: "everything works",
      setup: (f: FakeBridge) => f.on("plugin:notification|permission_state", "granted"),
      lines: [
        "Clipboard: ✓ written",
        "Plugin permission: granted",
        "Plugin notify: call returned ok — watch for a Vocarra banner",
        "Osascript notify: call returned ok — watch for a Script Editor banner",
      ],
    },
    {
      name: "this desktop",
      setup: (f: FakeBridge) =>
        f
          .fail("plugin:clipboard-manager|write_text", "clipboard unavailable")
          .on("plugin:notification|permission_state", "denied")
          .fail("native_notify", "osascript failed: No such file or directory"),
      lines: [
        "Clipboard: ✗ clipboard unavailable",
        "Plugin permission: NOT granted",
        "Plugin notify: skipped (no permission) or failed",
        "Osascript notify: failed",
      ],
    },
    {
      name: "a broken plug-in",
      setup: (f: FakeBridge) => f.fail("plugin:notification|permission_state", "no plugin"),
      lines: ["Clipboard: ✓ written", "Plugin permission: error no plugin", "Plugin notify: skipped (no permission) or failed", expect.any(String)],
    },
  ])("reports $name", async ({ setup, lines }) => {
    const fake = await openWith();
    setup(fake);
    await userEvent.click(screen.getByRole("button", { name: "Run test" }));
    const output = await screen.findByTestId("diagnostics-output");
    expect(output.textContent!.split("\n")).toEqual(lines);
    const written = fake.callsOf("plugin:clipboard-manager|write_text")[0].args.text as string;
    expect(written).toMatch(/^Vocarra test — \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  });
});

describe("Account block", () => {
  it("signs out after the second click and closes the dialog", async () => {
    const fake = await openWith();
    expect(screen.getByText("ana@example.com")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Sign out" }));
    expect(fake.count("sign_out")).toBe(0);
    await userEvent.click(screen.getByRole("button", { name: "Sign out? — click again to confirm" }));
    expect(fake.count("sign_out")).toBe(1);
    expect(useUiStore.getState().settingsOpen).toBe(false);
  });

  it("keeps both dialogs open with the text when deletion fails, and ignores Escape while it runs", async () => {
    const fake = await openWith();
    const pending = fake.defer("delete_account");
    await userEvent.click(screen.getByRole("button", { name: "Delete account…" }));
    const confirm = screen.getByRole("dialog", { name: "Delete your account?" });
    expect(within(confirm).getByRole("button", { name: "Cancel" })).toHaveFocus();

    await userEvent.click(within(confirm).getByRole("button", { name: "Delete account" }));
    expect(within(confirm).getByRole("button", { name: /Deleting…/ })).toBeDisabled();
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(screen.getByRole("dialog", { name: "Delete your account?" })).toBeInTheDocument();
    expect(dialog()).toBeInTheDocument();

    await act(async () => pending.reject("Sign in again before deleting your account."));
    expect(within(confirm).getByText("Sign in again before deleting your account.")).toBeInTheDocument();
    expect(within(confirm).getByRole("button", { name: "Delete account" })).toBeEnabled();
    expect(within(confirm).getByRole("button", { name: "Cancel" })).toBeEnabled();

    fake.on("delete_account", null);
    await userEvent.click(within(confirm).getByRole("button", { name: "Delete account" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).not.toBeInTheDocument());
    expect(useUiStore.getState().settingsOpen).toBe(false);
  });

  it("shows a failed Show recordings under the button", async () => {
    const fake = await openWith();
    fake.fail("open_recordings", "Couldn't open the folder: no file manager");
    await userEvent.click(screen.getByRole("button", { name: "Show recordings" }));
    expect(await within(dialog()).findByRole("alert")).toHaveTextContent("Couldn't open the folder: no file manager");
  });
});
