import { useDictationStore } from "../stores/dictationStore";
import { useCloudModeActive } from "../stores/settingsStore";
import { StatusPill } from "./StatusPill";

/** Which engine dictation uses and whether it is ready. */
export function EnginePill() {
  const cloud = useCloudModeActive();
  const server = useDictationStore((s) => s.server);
  if (cloud) return <StatusPill variant="ready" label="Groq Cloud · ready" />;
  if (server.ready) return <StatusPill variant="ready" label={`server ready (:${server.port})`} />;
  return <StatusPill variant="loading" label="loading model…" />;
}
