import { describe, expect, it } from "vitest";
import {
  formatBytes,
  formatDuration,
  formatElapsed,
  formatRelativeTime,
  wordCharSummary,
  wordCount,
} from "./format";
import { captureStep, hotkeyLabel } from "./hotkey";
import { isCloudUnreachable, isDownloaderFailed, isMicSilent, isSignInCancelled, isTooLongForGroq } from "./markers";
import { formatModelSize, modelDisplayName } from "./models";
import { isPhoneAgent, platformKindOf } from "./platform";

describe("word counts", () => {
  it.each([
    ["", 0, "0 words · 0 chars"],
    ["   ", 0, "0 words · 3 chars"],
    ["a", 1, "1 word · 1 char"],
    ["  hello   world \n", 2, "2 words · 17 chars"],
    ["one\ttwo\nthree", 3, "3 words · 13 chars"],
  ])("%j", (text, words, summary) => {
    expect(wordCount(text)).toBe(words);
    expect(wordCharSummary(text)).toBe(summary);
  });
});

describe("formatDuration", () => {
  it.each([
    [0, "0s"],
    [499, "0s"],
    [500, "1s"],
    [59_499, "59s"],
    [59_500, "1m 0s"],
    [125_000, "2m 5s"],
    [3_599_000, "59m 59s"],
    [3_600_000, "1h 0m"],
    [7_325_000, "2h 2m"],
  ])("%d ms → %s", (ms, text) => expect(formatDuration(ms)).toBe(text));
});

describe("formatElapsed", () => {
  it.each([
    [0, "0:00.0"],
    [7_400, "0:07.4"],
    [65_399, "1:05.3"],
    [3_599_999, "59:59.9"],
    [3_600_000, "1:00:00.0"],
    [3_725_300, "1:02:05.3"],
    [-50, "0:00.0"],
  ])("%d ms → %s", (ms, text) => expect(formatElapsed(ms)).toBe(text));
});

describe("formatRelativeTime", () => {
  const now = Date.parse("2025-06-15T12:00:00Z");
  const ago = (s: number) => new Date(now - s * 1000).toISOString();
  it.each([
    [0, "just now"],
    [-120, "just now"], // a time in the future is never negative
    [29, "just now"],
    [30, "30 sec ago"],
    [59, "59 sec ago"],
    [60, "1 min ago"],
    [89 * 60, "1 hr ago"],
    [3 * 3600, "3 hr ago"],
    [23.4 * 3600, "23 hr ago"],
    [26 * 3600, "yesterday"],
    [3 * 86400, "3 days ago"],
    [6.4 * 86400, "6 days ago"],
  ])("%d s ago → %s", (s, text) => expect(formatRelativeTime(ago(s), now)).toBe(text));

  it("gives a short date from a week on, and nothing for an unreadable time", () => {
    const text = formatRelativeTime(ago(10 * 86400), now);
    expect(text).toMatch(/05/);
    expect(text).not.toMatch(/ago/);
    expect(formatRelativeTime("not a date", now)).toBe("");
  });
});

describe("formatBytes", () => {
  it.each([
    [-1, "0 B"],
    [Number.NaN, "0 B"],
    [Number.POSITIVE_INFINITY, "0 B"],
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [5 * 1024 * 1024, "5.0 MB"],
    [3.25 * 1024 ** 3, "3.3 GB"],
  ])("%d → %s", (n, text) => expect(formatBytes(n)).toBe(text));
});

describe("hotkeyLabel", () => {
  it.each([
    ["", ""],
    ["Ctrl+Alt+Space", "Ctrl+Alt+Space"],
    ["cmd+shift+KeyD", "Super+Shift+D"],
    ["Super+Digit1", "Super+1"],
    ["Meta+Option+Control+F5", "Super+Alt+Ctrl+F5"],
    ["Alt+Space", "Alt+Space"],
  ])("%j → %j", (shortcut, label) => expect(hotkeyLabel(shortcut)).toBe(label));
});

describe("captureStep", () => {
  const key = (code: string, mods: Partial<Record<"metaKey" | "ctrlKey" | "altKey" | "shiftKey", boolean>> = {}, k = code) => ({
    code,
    key: k,
    metaKey: false,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    ...mods,
  });
  it.each([
    [key("Escape"), { kind: "cancel" }],
    [key("ShiftLeft", { shiftKey: true }, "Shift"), { kind: "preview", preview: "Shift+…" }],
    [key("ControlRight", { ctrlKey: true, altKey: true }, "Control"), { kind: "preview", preview: "Ctrl+Alt+…" }],
    [key("AltLeft", {}, "Alt"), { kind: "preview", preview: "…" }],
    [key("Space", { altKey: true }, " "), { kind: "done", shortcut: "Alt+Space" }],
    [key("KeyD", { ctrlKey: true, altKey: true }, "d"), { kind: "done", shortcut: "Ctrl+Alt+KeyD" }],
    [key("Digit1", { metaKey: true, shiftKey: true }, "!"), { kind: "done", shortcut: "Cmd+Shift+Digit1" }],
    [key("F5"), { kind: "done", shortcut: "F5" }],
  ])("%o", (event, step) => expect(captureStep(event)).toEqual(step));
});

describe("modelDisplayName and formatModelSize", () => {
  it.each([
    ["ggml-large-v3-turbo.bin", "Large v3 Turbo"],
    ["/models/GGML-LARGE-V3-TURBO-q5_k.bin", "Large v3 Turbo"],
    ["ggml-large-v3.bin", "Large v3"],
    ["ggml-large-v3-q8.bin", "Large v3"],
    ["ggml-large-v2.bin", "Large v2"],
    ["ggml-large.bin", "Large"],
    ["ggml-medium.en.bin", "Medium"],
    ["ggml-small.bin", "Small"],
    ["ggml-base.en-q5_k.bin", "Base"],
    ["ggml-tiny.bin", "Tiny"],
    ["my-model.bin", "my-model.bin"],
    ["ggml-tiny.bin.partial", "ggml-tiny.bin.partial"],
  ])("%s → %s", (file, label) => expect(modelDisplayName(file)).toBe(label));

  it.each([
    [512 * 1024, "512 KB"],
    [1024 * 1024 - 1, "1024 KB"],
    [1024 * 1024, "1 MB"],
    [488 * 1024 * 1024, "488 MB"],
    [1.5 * 1024 ** 3, "1.5 GB"],
  ])("%d bytes → %s", (bytes, text) => expect(formatModelSize(bytes)).toBe(text));
});

describe("markers", () => {
  it.each([
    [isSignInCancelled, "SIGN_IN_CANCELLED", true],
    [isSignInCancelled, "x SIGN_IN_CANCELLED", false],
    [isMicSilent, "stop failed: MIC_SILENT", true],
    [isCloudUnreachable, "CLOUD_UNREACHABLE: timeout", true],
    [isTooLongForGroq, "Too long for Groq (30 MB)", true],
    [isTooLongForGroq, "Error: Too long for Groq", false],
    [isDownloaderFailed, "DOWNLOADER_FAILED: 403", true],
    [isDownloaderFailed, "downloader failed", false],
  ] as const)("%o on %j is %s", (test, text, expected) => expect(test(text)).toBe(expected));
});

describe("platform", () => {
  it.each([
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", 0, "windows"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", 0, "mac"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", 5, "phone"],
    ["Mozilla/5.0 (Linux; Android 14)", 5, "phone"],
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)", 5, "phone"],
  ])("%s (%d touch points) → %s", (ua, touch, kind) => {
    expect(platformKindOf(ua, touch)).toBe(kind);
    expect(isPhoneAgent(ua, touch)).toBe(kind === "phone");
  });
});
