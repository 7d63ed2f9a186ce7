import { useState } from "react";
import { errorText } from "../bridge";
import { commands } from "../commands";
import { Button, InlineError } from "../components";

export function RecordingsRow() {
  const [error, setError] = useState<string | null>(null);
  const open = () => {
    setError(null);
    commands.openRecordings().catch((err) => setError(errorText(err)));
  };
  return (
    <div className="flex flex-col gap-2 rounded-lg border border-border-default p-[12px]">
      <div className="flex items-center justify-between gap-3">
        <div className="min-w-0">
          <div className="text-sm text-text-default">Recordings</div>
          <div className="text-[11px] text-text-muted">
            Every recording is saved as an audio file (FLAC) in the app's audio folder. Copy, move or play them anytime, even without the app.
          </div>
        </div>
        <Button variant="secondary" size="md" onClick={open}>
          Show recordings
        </Button>
      </div>
      {error && <InlineError role="alert">{error}</InlineError>}
    </div>
  );
}
