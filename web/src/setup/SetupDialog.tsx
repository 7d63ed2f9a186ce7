import { useEffect, useRef, useState, type ReactNode } from "react";
import { logFailure } from "../bridge";
import { commands } from "../commands";
import { Button, ConfirmButton, Dialog } from "../components";
import { copyToClipboard } from "../lib/notify";
import { useDictationStore } from "../stores/dictationStore";
import { useCloudModeActive } from "../stores/settingsStore";
import { formatDownloadSize, useSetupStore, type DownloadState } from "../stores/setupStore";
import { useUiStore } from "../stores/uiStore";
import type { InstallTarget, RecommendedModel } from "../types";

type RowStatus = "loading" | "ok" | "missing";

function StatusIcon({ status }: { status: RowStatus }) {
  if (status === "loading") {
    return (
      <span className="animate-pulse inline-flex size-5 shrink-0 items-center justify-center rounded-full border border-border-strong text-[10px] text-text-muted">
        …
      </span>
    );
  }
  if (status === "ok") {
    return (
      <span
        role="img"
        aria-label="Installed"
        className="inline-flex size-5 shrink-0 items-center justify-center rounded-full bg-[#3fb950] text-xs text-white"
      >
        ✓
      </span>
    );
  }
  return (
    <span
      role="img"
      aria-label="Not installed"
      className="inline-flex size-5 shrink-0 items-center justify-center rounded-full border border-border-strong text-[10px] text-text-muted"
    >
      ◯
    </span>
  );
}

function SetupRow(props: { title: string; description: ReactNode; status: RowStatus; detail?: string | null; children?: ReactNode }) {
  return (
    <section aria-label={props.title} className="rounded-lg border border-border-default p-[12px]">
      <div className="flex items-start gap-2">
        <StatusIcon status={props.status} />
        <div className="min-w-0 flex-1">
          <h3 className="text-sm font-semibold">{props.title}</h3>
          <p className="text-[11px] text-text-muted">{props.description}</p>
          {props.detail ? <p className="font-mono text-[11px] break-all">{props.detail}</p> : null}
        </div>
      </div>
      {props.children ? <div className="mt-2 flex flex-col gap-2 pl-[28px]">{props.children}</div> : null}
    </section>
  );
}

const COPIED_MS = 1500;

function InstallCommand({ command, target }: { command: string; target: InstallTarget }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const copy = () => {
    copyToClipboard(command).then(
      () => {
        setCopied(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      () => {
        // A refused clipboard write shows nothing.
      },
    );
  };
  return (
    <div className="flex flex-col gap-2">
      <code className="rounded bg-black/30 p-2 font-mono text-[11px] break-all">{command}</code>
      <div className="flex gap-2">
        <Button
          variant="secondary"
          size="sm"
          onClick={() => commands.openInstallInTerminal(target).catch((err) => logFailure("run in terminal", err))}
        >
          Open Terminal &amp; install
        </Button>
        <Button variant="ghost" size="sm" onClick={copy}>
          {copied ? "Copied ✓" : "Copy"}
        </Button>
      </div>
      <p className="text-[11px] text-text-muted">
        First time only: macOS will ask "Vocarra wants to control Terminal" — click OK so the install can launch in a new
        Terminal window. (We never run brew commands inside the app — Terminal stays the source of truth.)
      </p>
    </div>
  );
}

function modelState(model: RecommendedModel, tracked: DownloadState | undefined): DownloadState | { kind: "idle" } {
  if (tracked) return tracked;
  return model.installed ? { kind: "installed" } : { kind: "idle" };
}

function ModelRow({ model }: { model: RecommendedModel }) {
  const tracked = useSetupStore((s) => s.downloads[model.id]);
  const state = modelState(model, tracked);
  const store = useSetupStore.getState;
  let action: ReactNode;
  switch (state.kind) {
    case "idle":
      action = (
        <Button size="sm" onClick={() => void store().download(model.id)}>
          Download
        </Button>
      );
      break;
    case "downloading":
      action = (
        <Button variant="ghost" size="sm" onClick={() => void store().cancel(model.id)}>
          Cancel
        </Button>
      );
      break;
    case "installed":
      action = (
        <ConfirmButton
          label="Delete"
          confirmLabel="Delete model?"
          title="Delete this model file from disk"
          onConfirm={() => void store().deleteModel(model.id, model.filename)}
        />
      );
      break;
    case "error":
      action = (
        <Button variant="secondary" size="sm" onClick={() => void store().download(model.id)}>
          Retry
        </Button>
      );
      break;
  }
  return (
    <div data-testid={`model-${model.id}`} className="rounded-md border border-border-default p-[8px]">
      <div className="flex items-center gap-2">
        {state.kind === "installed" ? (
          <span role="img" aria-label="Installed" className="inline-flex size-4 items-center justify-center rounded-full bg-[#3fb950] text-[10px] text-white">
            ✓
          </span>
        ) : (
          <span role="img" aria-label="Not installed" className="inline-block size-4 rounded-full border border-border-strong" />
        )}
        <div className="min-w-0 flex-1">
          <div className="text-[13px]">{model.label}</div>
          <div className="font-mono text-[11px] text-text-muted">
            {model.filename} · ~{model.size_mb} MB
          </div>
        </div>
        {action}
      </div>
      {state.kind === "downloading" ? <DownloadProgress label={`Downloading ${model.label}`} downloaded={state.downloaded} total={state.total} /> : null}
      {state.kind === "error" ? <p className="mt-1 text-[11px] text-danger">{state.message}</p> : null}
    </div>
  );
}

function DownloadProgress({ label, downloaded, total }: { label: string; downloaded: number; total: number | null }) {
  const known = total !== null && total > 0;
  const fraction = known ? Math.min(1, Math.max(0, downloaded / total)) : 0.3;
  return (
    <div className="mt-2">
      <div className="h-[6px] overflow-hidden rounded-full bg-white/10">
        <div
          role="progressbar"
          aria-label={label}
          aria-valuemin={0}
          aria-valuemax={1}
          aria-valuenow={known ? fraction : undefined}
          className="h-full rounded-full bg-accent-primary transition-[width] duration-100 ease-linear"
          style={{ width: `${fraction * 100}%` }}
        />
      </div>
      <p className="mt-1 font-mono text-[10px]">
        {known ? `${formatDownloadSize(downloaded)} / ${formatDownloadSize(total)}` : `${formatDownloadSize(downloaded)} (size unknown)`}
      </p>
    </div>
  );
}

/** What the local engine needs: the engine, the models and microphone access. */
export function SetupDialog() {
  const open = useUiStore((s) => s.setupOpen);
  const close = useUiStore((s) => s.closeSetup);
  const cloud = useCloudModeActive();
  const status = useSetupStore((s) => s.status);
  const running = useSetupStore((s) => s.running);
  const error = useSetupStore((s) => s.error);
  const mic = useDictationStore((s) => s.mic);
  const micChecking = useDictationStore((s) => s.micChecking);

  useEffect(() => {
    if (open) void useSetupStore.getState().refresh();
  }, [open]);

  const done = cloud || (status?.ready === true && mic.granted);
  const doneTitle = cloud
    ? "Cloud mode is active — you can close this anytime"
    : done
      ? "All set — close the wizard"
      : "Install whisper-cpp and at least one model first";
  const modelCount = status?.installed_models?.length ?? 0;

  return (
    <Dialog
      open={open}
      onClose={close}
      title="Vocarra setup"
      maxWidthClass="max-w-[560px]"
      description={
        cloud
          ? "Cloud transcription is active — these local-engine steps are optional. Install them only if you want to switch to on-device transcription."
          : "Install the local Whisper engine and at least one model. Everything runs on this computer — nothing is sent to a cloud."
      }
      footer={
        <div className="flex items-center justify-between">
          <Button variant="ghost" size="sm" disabled={running} onClick={() => void useSetupStore.getState().refresh()}>
            {running ? "Checking…" : "Re-check"}
          </Button>
          <Button size="md" disabled={!done} title={doneTitle} onClick={close}>
            {done ? "Done" : "Done (waiting on installs)"}
          </Button>
        </div>
      }
    >
      <div className="flex flex-col gap-[16px]">
        {error ? (
          <div role="alert" className="rounded-md border border-danger/50 bg-danger/10 p-2 text-xs text-danger">
            {error}
          </div>
        ) : null}
        {status && !status.whisper_server_installed ? (
          <SetupRow
            title="Homebrew"
            description="Only needed when this build doesn't include the Whisper engine."
            status={status.homebrew_installed ? "ok" : "missing"}
            detail={status.homebrew_path}
          >
            {!status.homebrew_installed ? <InstallCommand command={status.homebrew_install_command} target="homebrew" /> : null}
          </SetupRow>
        ) : null}
        <SetupRow
          title="Whisper engine"
          description="The local whisper-server the app talks to over loopback HTTP. Included in release builds."
          status={!status ? "loading" : status.whisper_server_installed ? "ok" : "missing"}
          detail={status?.whisper_server_path}
        >
          {status && !status.whisper_server_installed ? (
            status.homebrew_installed ? (
              <InstallCommand command={status.whisper_cpp_install_command} target="whisper_cpp" />
            ) : (
              <p className="text-[11px] text-text-muted">Install Homebrew first.</p>
            )
          ) : null}
        </SetupRow>
        <SetupRow
          title="Whisper model"
          description={`Models live in ${status?.models_dir ?? "~/whisper-models/"}. Pick at least one — the recommended turbo model is ~1.5 GB.`}
          status={!status ? "loading" : modelCount > 0 ? "ok" : "missing"}
          detail={modelCount > 0 ? `${modelCount} ${modelCount === 1 ? "model" : "models"} installed` : null}
        >
          {status?.recommended?.length ? (
            <div className="flex flex-col gap-[8px]">
              {status.recommended.map((m) => (
                <ModelRow key={m.id} model={m} />
              ))}
            </div>
          ) : null}
        </SetupRow>
        {!cloud ? (
          <SetupRow
            title="Microphone access"
            description="The OS gates mic capture per app. Without it, recordings come out silent and Whisper hallucinates filler on every input."
            status={!mic.checked ? "loading" : mic.granted ? "ok" : "missing"}
            detail={mic.granted ? "Granted" : mic.checked ? "Not granted" : null}
          >
            {mic.checked && !mic.granted ? (
              <>
                <p className="text-[11px] text-text-muted">
                  Click "Grant access". The OS will prompt the first time. If you've already denied, open Settings
                  and flip the toggle for Vocarra.
                </p>
                <div className="flex gap-2">
                  <Button
                    variant="secondary"
                    size="sm"
                    disabled={micChecking}
                    onClick={() => void useDictationStore.getState().recheckMic()}
                  >
                    {micChecking ? "Checking…" : "Grant access"}
                  </Button>
                  <Button variant="ghost" size="sm" onClick={() => commands.openMicSettings().catch(() => {})}>
                    Open Settings
                  </Button>
                </div>
              </>
            ) : null}
          </SetupRow>
        ) : null}
      </div>
    </Dialog>
  );
}
