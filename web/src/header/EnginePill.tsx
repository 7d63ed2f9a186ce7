import { useDictationStore } from "../stores/dictationStore";
import { useCloudModeActive } from "../stores/settingsStore";
import { StatusPill } from "./StatusPill";

/**
 * Which engine dictation uses and whether it is ready. "loading model…" only while a start may still
 * succeed: a start that found no model, or one that failed, runs nothing until something changes.
 */
export function EnginePill() {
  const cloud = useCloudModeActive();
  const server = useDictationStore((s) => s.server);
  if (cloud) return <StatusPill variant="ready" label="Groq Cloud · ready" />;
  if (server.ready) return <StatusPill variant="ready" label={`server ready (:${server.port})`} />;
  if (server.model_missing) return <StatusPill variant="idle" label="no model" />;
  if (server.start_error) return <StatusPill variant="error" label="engine offline" />;
  return <StatusPill variant="loading" label="loading model…" />;
}
