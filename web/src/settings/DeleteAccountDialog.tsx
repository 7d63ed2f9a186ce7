import { useEffect, useState } from "react";
import { errorText } from "../bridge";
import { commands } from "../commands";
import { Button, Dialog } from "../components";
import { useMounted } from "../lib/useMounted";

export interface DeleteAccountDialogProps {
  open: boolean;
  onClose(): void;
  /** Called after a successful deletion, to close the Settings dialog too. */
  onDeleted(): void;
}

export function DeleteAccountDialog({ open, onClose, onDeleted }: DeleteAccountDialogProps) {
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const alive = useMounted();

  useEffect(() => {
    if (open) setError(null);
  }, [open]);

  const cancel = () => {
    if (!running) onClose();
  };

  const remove = async () => {
    setError(null);
    setRunning(true);
    try {
      await commands.deleteAccount();
      if (!alive.current) return;
      setRunning(false);
      onClose();
      onDeleted();
    } catch (err) {
      if (!alive.current) return;
      setError(errorText(err));
      setRunning(false);
    }
  };

  return (
    <Dialog
      open={open}
      onClose={cancel}
      title="Delete your account?"
      description="This permanently deletes your Vocarra account from our server and signs you out on every device. Your recordings and transcripts on this device stay here until you delete them. Signing in again later creates a new account."
      footer={
        <div className="flex flex-col gap-2">
          {error && <p className="text-xs text-danger">{error}</p>}
          <div className="flex justify-end gap-2">
            <Button variant="ghost" size="md" autoFocus disabled={running} onClick={cancel}>
              Cancel
            </Button>
            <Button variant="danger" size="md" disabled={running} loading={running} onClick={() => void remove()}>
              {running ? "Deleting…" : "Delete account"}
            </Button>
          </div>
        </div>
      }
    />
  );
}
