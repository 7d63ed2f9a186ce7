// The page-wide keys of the signed-in view.
import { useDictationStore } from "../stores/dictationStore";
import { useUiStore } from "../stores/uiStore";
import { toggleRecording } from "./toggleRecording";

// Elements on which Space does something of its own: pressing a button or link, typing, picking, moving a
// slider, opening a card.
const OWN_SPACE =
  "button, a[href], input, select, textarea, summary, [contenteditable=''], [contenteditable='true'], " +
  "[role='button'], [role='link'], [role='tab'], [role='slider'], [role='switch'], [role='checkbox'], " +
  "[role='radio'], [role='menuitem'], [role='option'], [role='combobox'], [role='textbox']";

/** Whether the focus is on a control that uses Space itself (a button, field, link or editable element). */
export function isTypingTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  return target.closest(OWN_SPACE) !== null;
}

export function handleAppShortcut(e: KeyboardEvent): void {
  const ctrlOrMeta = e.ctrlKey || e.metaKey;

  if ((e.code === "Space" || e.key === " ") && !e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey) {
    if (isTypingTarget(e.target)) return;
    e.preventDefault();
    // A held Space repeats keydown; only the first press toggles.
    if (e.repeat) return;
    void toggleRecording();
    return;
  }

  if (ctrlOrMeta && (e.key === "k" || e.key === "K")) {
    e.preventDefault();
    const search = document.querySelector<HTMLInputElement>('input[type="search"]');
    if (search) {
      search.focus();
      search.select();
    }
    return;
  }

  if (ctrlOrMeta && e.key === ",") {
    e.preventDefault();
    useUiStore.getState().openSettings();
    return;
  }

  if (e.key === "Escape") {
    if (useDictationStore.getState().recordState === "recording") void toggleRecording();
    else useUiStore.getState().closeSettings();
  }
}

/** Installs the key handler on the window; returns its remover. */
export function attachAppShortcuts(target: Window = window): () => void {
  target.addEventListener("keydown", handleAppShortcut);
  return () => target.removeEventListener("keydown", handleAppShortcut);
}
