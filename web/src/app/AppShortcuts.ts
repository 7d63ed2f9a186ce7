// The page-wide keys of the signed-in view.
import { useDictationStore } from "../stores/dictationStore";
import { useUiStore } from "../stores/uiStore";
import { toggleRecording } from "./toggleRecording";

// Input types that take no typed text: Space there still toggles the recorder.
const NON_TEXT_INPUTS = new Set(["button", "checkbox", "color", "file", "image", "radio", "range", "reset", "submit"]);

/** Whether the focus is where Space types or picks something (a field, list box or editable element). */
export function isTypingTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  const tag = target.tagName;
  if (tag === "TEXTAREA" || tag === "SELECT") return true;
  if (tag === "INPUT") return !NON_TEXT_INPUTS.has((target as HTMLInputElement).type);
  return target.closest("[contenteditable=''],[contenteditable='true']") !== null;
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
