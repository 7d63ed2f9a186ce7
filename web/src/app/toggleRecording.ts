// One road for every way of toggling the recorder: the Space and Escape keys and the global
// shortcut ("hotkey:toggle").
import { useDictationHistoryStore } from "../stores/dictationHistoryStore";
import { useDictationStore } from "../stores/dictationStore";
import { deliverTranscription } from "../tabs/recorder";

export async function toggleRecording(): Promise<void> {
  const entry = await useDictationStore.getState().toggle();
  if (!entry) return;
  useDictationHistoryStore.getState().prepend(entry);
  deliverTranscription(entry);
}
