import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from "vitest";
import { Dialog } from "../components";
import { useDictationHistoryStore } from "../stores/dictationHistoryStore";
import { useDictationStore } from "../stores/dictationStore";
import { useUiStore } from "../stores/uiStore";
import type { HistoryEntry } from "../types";
import { attachAppShortcuts } from "./AppShortcuts";

let detach: () => void;
let toggle: Mock<() => Promise<HistoryEntry | null>>;

beforeEach(() => {
  toggle = vi.fn(async () => null as HistoryEntry | null);
  useDictationStore.setState({ toggle });
  detach = attachAppShortcuts(window);
});

afterEach(() => detach());

function page() {
  render(
    <div>
      <button type="button">Record</button>
      <a href="#top">Top</a>
      <div role="slider" tabIndex={0} aria-label="Seek" aria-valuenow={0} />
      <input type="search" aria-label="Search history" defaultValue="older" />
      <input type="checkbox" aria-label="Pick" />
      <textarea aria-label="Notes" />
      <select aria-label="Lang">
        <option>en</option>
      </select>
      <div contentEditable suppressContentEditableWarning aria-label="Editor">
        x
      </div>
    </div>,
  );
}

describe("Space", () => {
  it.each([
    ["the page", () => document.body, {}, 1],
    ["a focused button (Space presses it)", () => screen.getByRole("button", { name: "Record" }), {}, 0],
    ["a link", () => screen.getByRole("link"), {}, 0],
    ["a slider", () => screen.getByRole("slider"), {}, 0],
    ["a checkbox", () => screen.getByRole("checkbox"), {}, 0],
    ["the search field", () => screen.getByRole("searchbox"), {}, 0],
    ["a text area", () => screen.getByRole("textbox", { name: "Notes" }), {}, 0],
    ["a list box", () => screen.getByRole("combobox"), {}, 0],
    ["an editable element", () => screen.getByLabelText("Editor"), {}, 0],
    ["the page with Shift", () => document.body, { shiftKey: true }, 0],
    ["the page with Ctrl", () => document.body, { ctrlKey: true }, 0],
    ["the page, held down", () => document.body, { repeat: true }, 0],
  ])("on %s toggles %d time(s)", (_where, target, mods, times) => {
    page();
    const el = target();
    el.focus();
    const notPrevented = fireEvent.keyDown(el, { key: " ", code: "Space", ...mods });
    expect(toggle).toHaveBeenCalledTimes(times);
    if (times) expect(notPrevented).toBe(false);
  });

  it("puts a finished entry at the top of the history", async () => {
    const entry = { id: "e1", text: "hi" } as HistoryEntry;
    useDictationStore.setState({ toggle: async () => entry });
    fireEvent.keyDown(document.body, { key: " ", code: "Space" });
    await act(async () => {});
    expect(useDictationHistoryStore.getState().entries).toEqual([entry]);
  });
});

describe("other keys", () => {
  it("Ctrl+K focuses and selects the search field; without one it does nothing", () => {
    expect(fireEvent.keyDown(document.body, { key: "k", ctrlKey: true })).toBe(false);
    page();
    fireEvent.keyDown(document.body, { key: "K", metaKey: true, shiftKey: true });
    const search = screen.getByRole("searchbox") as HTMLInputElement;
    expect(search).toHaveFocus();
    expect([search.selectionStart, search.selectionEnd]).toEqual([0, 5]);
  });

  it("Ctrl+comma opens the Settings dialog", () => {
    expect(fireEvent.keyDown(document.body, { key: ",", ctrlKey: true })).toBe(false);
    expect(useUiStore.getState().settingsOpen).toBe(true);
  });

  it("Escape closes Settings, or stops a running recording and the dialog closes too", () => {
    const onClose = vi.fn(() => useUiStore.getState().closeSettings());
    useUiStore.setState({ settingsOpen: true });
    render(<Dialog open onClose={onClose} title="Settings" />);
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(toggle).not.toHaveBeenCalled();
    expect(useUiStore.getState().settingsOpen).toBe(false);

    useUiStore.setState({ settingsOpen: true });
    useDictationStore.setState({ recordState: "recording" });
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(toggle).toHaveBeenCalledTimes(1);
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
