import { useState } from "react";
import { Button, ConfirmButton } from "../components";
import { useAccountStore } from "../stores/accountStore";
import { useUiStore } from "../stores/uiStore";
import { DeleteAccountDialog } from "./DeleteAccountDialog";

export function AccountRow() {
  const status = useAccountStore((s) => s.status);
  const [deleteOpen, setDeleteOpen] = useState(false);
  if (status.kind !== "signed_in") return null;

  const signOut = () => {
    useUiStore.getState().closeSettings();
    void useAccountStore.getState().signOut();
  };

  return (
    <div className="flex items-center justify-between gap-3 rounded-lg border border-border-default p-[12px]">
      <div className="min-w-0">
        <div className="text-[11px] font-semibold tracking-wide text-text-muted uppercase">Account</div>
        <div className="truncate text-sm text-text-default" title={status.email}>
          {status.email}
        </div>
      </div>
      <div className="flex shrink-0 items-center gap-2">
        <Button variant="ghost" size="sm" onClick={() => setDeleteOpen(true)}>
          Delete account…
        </Button>
        <ConfirmButton label="Sign out" confirmLabel="Sign out?" onConfirm={signOut} />
      </div>
      <DeleteAccountDialog
        open={deleteOpen}
        onClose={() => setDeleteOpen(false)}
        onDeleted={() => useUiStore.getState().closeSettings()}
      />
    </div>
  );
}
