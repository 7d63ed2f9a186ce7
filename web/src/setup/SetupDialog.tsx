import { Button, Dialog } from "../components";
import { useUiStore } from "../stores/uiStore";

/** What the local engine needs: the engine, the models and microphone access. */
export function SetupDialog() {
  const open = useUiStore((s) => s.setupOpen);
  const close = useUiStore((s) => s.closeSetup);
  return (
    <Dialog
      open={open}
      onClose={close}
      title="Setup"
      maxWidthClass="max-w-[560px]"
      footer={
        <div className="flex justify-end">
          <Button size="md" onClick={close}>
            Done
          </Button>
        </div>
      }
    />
  );
}
