import { Button } from "../components";
import { useCloudModeActive } from "../stores/settingsStore";
import { useUiStore } from "../stores/uiStore";

/** Opens the Setup dialog; its label says whether the local engine is set up. */
export function SetupButton({ ready }: { ready: boolean | null }) {
  const cloud = useCloudModeActive();
  const openSetup = useUiStore((s) => s.openSetup);
  const look = cloud
    ? { label: "Setup", variant: "ghost" as const, tip: "Cloud transcription is active — local Whisper setup is optional" }
    : ready === false
      ? { label: "Setup", variant: "secondary" as const, tip: "Whisper engine or models not installed yet — click to set up" }
      : { label: "Setup ✓", variant: "ghost" as const, tip: "View Whisper engine + model installation status" };
  return (
    <Button size="sm" variant={look.variant} aria-label="Setup status" title={look.tip} onClick={openSetup}>
      {look.label}
    </Button>
  );
}
