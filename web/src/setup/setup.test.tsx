import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it } from "vitest";
import { useDictationStore } from "../stores/dictationStore";
import { FALLBACK_SETTINGS, useSettingsStore } from "../stores/settingsStore";
import { followSetupDownloads, formatDownloadSize, useSetupStore } from "../stores/setupStore";
import { useUiStore } from "../stores/uiStore";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import type { RecommendedModel, SetupStatus } from "../types";
import { SetupDialog } from "./SetupDialog";

const model = (over: Partial<RecommendedModel> = {}): RecommendedModel => ({
  id: "turbo",
  filename: "ggml-large-v3-turbo.bin",
  size_mb: 1536,
  url: "https://example.invalid/m.bin",
  label: "Large v3 turbo",
  installed: false,
  installed_path: null,
  ...over,
});

const status = (over: Partial<SetupStatus> = {}): SetupStatus => ({
  homebrew_installed: false,
  homebrew_path: null,
  homebrew_install_command: "brew-install",
  whisper_cpp_install_command: "brew install whisper-cpp",
  whisper_server_installed: true,
  whisper_server_path: "/usr/bin/whisper-server",
  models_dir: "/home/u/whisper-models",
  installed_models: [],
  recommended: [model()],
  ready: false,
  ...over,
});

const flush = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
});

let fake: FakeBridge;
beforeEach(() => {
  useSetupStore.getState().reset();
  fake = installFakeBridge().on("get_setup_status", status());
  useDictationStore.setState({ mic: { granted: true, checked: true } });
});

async function openDialog() {
  render(<SetupDialog />);
  act(() => useUiStore.getState().openSetup());
  await flush();
}

const row = () => screen.getByTestId("model-turbo");

describe("setup downloads", () => {
  it("shows 30 % and 0 B until the first progress, then the fraction", async () => {
    await openDialog();
    const stop = followSetupDownloads();
    await flush();
    await userEvent.click(within(row()).getByRole("button", { name: "Download" }));
    expect(fake.callsOf("download_model")[0].args).toEqual({ id: "turbo" });
    expect(within(row()).getByRole("progressbar")).toHaveStyle({ width: "30%" });
    // Named for the model; no made-up value while the size is unknown.
    expect(within(row()).getByRole("progressbar")).toHaveAccessibleName(/^Downloading \S/);
    expect(within(row()).getByRole("progressbar")).not.toHaveAttribute("aria-valuenow");
    expect(row()).toHaveTextContent("0 B (size unknown)");

    act(() => fake.emit("setup:download_progress", { id: "turbo", downloaded: 536_870_912, total: 1_610_612_736 }));
    expect(row()).toHaveTextContent("512.0 MB / 1.50 GB");

    await userEvent.click(within(row()).getByRole("button", { name: "Cancel" }));
    expect(fake.count("cancel_model_download")).toBe(1);
    expect(within(row()).getByRole("button", { name: "Download" })).toBeInTheDocument();
    stop();
  });

  it("keeps following events while the dialog is closed", async () => {
    const stop = followSetupDownloads();
    await flush();
    await useSetupStore.getState().download("turbo");
    fake.emit("setup:download_complete", { id: "turbo", installed_path: "/m/x.bin" });
    fake.on("get_setup_status", status({ installed_models: [{ name: "x" } as never], ready: true }));
    await openDialog();
    expect(within(row()).getByRole("img", { name: "Installed" })).toBeInTheDocument();
    expect(within(row()).getByRole("button", { name: "Delete" })).toBeInTheDocument();
    expect(screen.getByText("1 model installed")).toBeInTheDocument();
    stop();
  });

  it("shows a failed download's text and offers Retry", async () => {
    fake.fail("download_model", "already downloading");
    await openDialog();
    await userEvent.click(within(row()).getByRole("button", { name: "Download" }));
    expect(row()).toHaveTextContent("already downloading");
    expect(within(row()).getByRole("button", { name: "Retry" })).toBeInTheDocument();
  });

  it.each([
    [512, "512 B"],
    [1536, "1.5 KB"],
    [536_870_912, "512.0 MB"],
    [1_610_612_736, "1.50 GB"],
  ])("formatDownloadSize(%s) = %s", (n, text) => {
    expect(formatDownloadSize(n)).toBe(text);
  });
});

describe("setup dialog", () => {
  it("waits on installs and the microphone; cloud mode is done at once", async () => {
    useDictationStore.setState({ mic: { granted: false, checked: true } });
    fake.on("get_setup_status", status({ ready: true, installed_models: [{} as never, {} as never] }));
    await openDialog();
    expect(screen.getByRole("button", { name: "Done (waiting on installs)" })).toBeDisabled();
    expect(screen.getByText("2 models installed")).toBeInTheDocument();
    fake.on("check_mic", { granted: true, checked: true });
    await userEvent.click(screen.getByRole("button", { name: "Grant access" }));
    expect(screen.getByRole("button", { name: "Done" })).toBeEnabled();

    act(() => useSettingsStore.setState({ settings: { ...FALLBACK_SETTINGS, cloud_provider: "groq" }, hasCloudApiKey: true }));
    expect(screen.queryByRole("region", { name: "Microphone access" })).toBeNull();
    expect(screen.getByRole("button", { name: "Done" })).toHaveAttribute("title", "Cloud mode is active — you can close this anytime");
  });

  it("shows a failed status request above the rows", async () => {
    fake.fail("get_setup_status", "engine check failed");
    await openDialog();
    expect(screen.getByRole("alert")).toHaveTextContent("engine check failed");
  });
});
