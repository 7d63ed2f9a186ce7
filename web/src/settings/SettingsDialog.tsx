import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { errorText, logFailure } from "../bridge";
import { commands } from "../commands";
import { Button, Dialog, Select, SwitchRow, cx } from "../components";
import { LANGUAGES } from "../lib/languages";
import { formatModelSize, modelDisplayName } from "../lib/models";
import { useSettingsStore } from "../stores/settingsStore";
import type { AudioDeviceInfo, ModelInfo, Settings } from "../types";
import { AccountRow } from "./AccountRow";
import { CloudSection } from "./CloudSection";
import { runDiagnostics } from "./diagnostics";
import { Block, FIELD, Help, SELECT_FIELD, SectionLabel } from "./fields";
import { HotkeyField } from "./HotkeyField";
import { RecordingsRow } from "./RecordingsRow";
import { useMounted } from "../lib/useMounted";

export const MODEL_DOWNLOAD_URL = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin";

/** Threads as typed: limited to 1..16; no number (or 0) gives 1. */
export function clampThreads(text: string): number {
  const n = Math.trunc(Number(text));
  if (!Number.isFinite(n) || n === 0) return 1;
  return Math.min(16, Math.max(1, n));
}

/** A prompt that is blank after trimming is stored as null. */
export function promptValue(text: string): string | null {
  return text.trim() === "" ? null : text;
}

/** The draft differs from the stored settings as JSON text (same fields, order and values). */
export function draftChanged(draft: Settings, stored: Settings): boolean {
  return JSON.stringify(draft) !== JSON.stringify(stored);
}

export interface SettingsDialogProps {
  open: boolean;
  onClose(): void;
}

/**
 * The lists of models and devices outlive one opening: a failed refresh keeps what the last
 * one found. The draft lives only while the dialog is open.
 */
export function SettingsDialog({ open, onClose }: SettingsDialogProps) {
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [scanning, setScanning] = useState(false);
  const [devices, setDevices] = useState<AudioDeviceInfo[]>([]);
  const [detecting, setDetecting] = useState(false);

  // A layout effect, so the first paint of an opening already shows both lists as loading.
  useLayoutEffect(() => {
    if (!open) return;
    setScanning(true);
    commands
      .listModels()
      .then(setModels, (err) => logFailure("list_models", err))
      .finally(() => setScanning(false));
    setDetecting(true);
    commands
      .listInputDevices()
      .then(setDevices, (err) => logFailure("list_input_devices", err))
      .finally(() => setDetecting(false));
  }, [open]);

  if (!open) return null;
  return <SettingsForm onClose={onClose} models={models} scanning={scanning} devices={devices} detecting={detecting} />;
}

interface FormProps {
  onClose(): void;
  models: ModelInfo[];
  scanning: boolean;
  devices: AudioDeviceInfo[];
  detecting: boolean;
}

function SettingsForm({ onClose, models, scanning, devices, detecting }: FormProps) {
  const stored = useSettingsStore((s) => s.settings);
  const hasStoredKey = useSettingsStore((s) => s.hasCloudApiKey);
  const requiresRestart = useSettingsStore((s) => s.requiresRestart);
  const saving = useSettingsStore((s) => s.saving);

  const [draft, setDraft] = useState<Settings>(() => ({ ...stored }));
  const [saveError, setSaveError] = useState<string | null>(null);
  const [diagOutput, setDiagOutput] = useState<string | null>(null);
  const [diagRunning, setDiagRunning] = useState(false);

  const alive = useMounted();

  // New stored settings while open (the first answer of "get_settings", say) replace the draft.
  const firstStored = useRef(stored);
  useEffect(() => {
    if (firstStored.current === stored) return;
    firstStored.current = stored;
    setDraft({ ...stored });
    setSaveError(null);
  }, [stored]);

  const update = (patch: Partial<Settings>) => setDraft((d) => ({ ...d, ...patch }));

  const save = async () => {
    setSaveError(null);
    try {
      await useSettingsStore.getState().save(draft);
      if (alive.current) onClose();
    } catch (err) {
      if (alive.current) setSaveError(errorText(err));
    }
  };

  const runTest = async () => {
    setDiagRunning(true);
    const output = await runDiagnostics();
    if (!alive.current) return;
    setDiagOutput(output);
    setDiagRunning(false);
  };

  // Microphone entries.
  const defaultDevice = devices.find((d) => d.is_default);
  const savedDevice = draft.input_device;
  const deviceMissing = savedDevice !== null && devices.length > 0 && !devices.some((d) => d.id === savedDevice);
  const deviceValue = savedDevice !== null && (deviceMissing || devices.some((d) => d.id === savedDevice)) ? savedDevice : "";
  const micHelp = detecting
    ? "Detecting microphones…"
    : deviceMissing
      ? "Saved microphone not connected. Recordings will fall back to the system default."
      : "Applies to the next recording — no restart needed.";

  // Model entries.
  const modelMissing = draft.model_path !== "" && !models.some((m) => m.path === draft.model_path);
  const modelHelp = scanning
    ? "Scanning ~/whisper-models/…"
    : models.length > 0
      ? `${models.length} ${models.length === 1 ? "model" : "models"} found in ~/whisper-models/.`
      : "";

  const changed = draftChanged(draft, stored);

  const footer = (
    <div className="flex justify-end gap-2">
      <Button variant="ghost" size="md" disabled={saving} onClick={onClose}>
        Cancel
      </Button>
      <Button variant="primary" size="md" disabled={!changed || saving} loading={saving} onClick={() => void save()}>
        {saving ? "Saving…" : "Save"}
      </Button>
    </div>
  );

  return (
    <Dialog
      open
      onClose={onClose}
      title="Settings"
      description="Model, language and thread changes require restart. Hotkey and toggles apply immediately."
      maxWidthClass="max-w-[520px]"
      footer={footer}
    >
      <div className="flex flex-col gap-[16px]">
        <AccountRow />

        <div>
          <SectionLabel htmlFor="input-device">Microphone</SectionLabel>
          <Select
            id="input-device"
            wrapperClassName="w-full"
            className={SELECT_FIELD}
            disabled={detecting}
            value={deviceValue}
            onChange={(e) => update({ input_device: e.target.value === "" ? null : e.target.value })}
          >
            <option value="">{defaultDevice ? `System default (${defaultDevice.name})` : "System default"}</option>
            {deviceMissing && savedDevice !== null && <option value={savedDevice}>{`${savedDevice} (not available)`}</option>}
            {devices.map((d) => (
              <option key={d.id} value={d.id}>
                {d.is_default ? `${d.name} · default` : d.name}
              </option>
            ))}
          </Select>
          <Help>{micHelp}</Help>
        </div>

        <div>
          <SectionLabel htmlFor="model-path">Model</SectionLabel>
          {models.length === 0 && !scanning ? (
            <div className="rounded-md border border-border-default bg-surface-elev-2 p-3 text-xs text-text-muted">
              <p>
                No <code className="font-mono text-text-default">.bin</code> models found in{" "}
                <code className="font-mono text-text-default">~/whisper-models/</code>. Download one:
              </p>
              <pre className="mt-2 overflow-x-auto rounded-sm bg-black/40 p-2 font-mono text-[11px] text-text-default">
                {`mkdir -p ~/whisper-models\ncurl -L -o ~/whisper-models/ggml-large-v3-turbo.bin \\\n  ${MODEL_DOWNLOAD_URL}`}
              </pre>
            </div>
          ) : (
            <Select
              id="model-path"
              wrapperClassName="w-full"
              className={SELECT_FIELD}
              disabled={scanning}
              value={draft.model_path}
              onChange={(e) => update({ model_path: e.target.value })}
            >
              {modelMissing && <option value={draft.model_path}>{`${draft.model_path} (missing)`}</option>}
              {models.map((m) => (
                <option key={m.path} value={m.path}>
                  {`${modelDisplayName(m.filename)} · ${formatModelSize(m.size_bytes)}`}
                </option>
              ))}
            </Select>
          )}
          {modelHelp && <Help>{modelHelp}</Help>}
        </div>

        <div className="grid grid-cols-2 gap-[16px]">
          <div>
            <SectionLabel htmlFor="language">Language</SectionLabel>
            <Select id="language" wrapperClassName="w-full" className={SELECT_FIELD} value={draft.language} onChange={(e) => update({ language: e.target.value })}>
              {LANGUAGES.map((l) => (
                <option key={l.value} value={l.value}>
                  {l.label}
                </option>
              ))}
            </Select>
          </div>
          <div>
            <SectionLabel htmlFor="threads">Threads</SectionLabel>
            <input
              id="threads"
              type="number"
              min={1}
              max={16}
              className={cx(FIELD, "font-mono")}
              value={draft.threads}
              onChange={(e) => update({ threads: clampThreads(e.target.value) })}
            />
          </div>
        </div>

        <div>
          <SectionLabel htmlFor="prompt">
            Initial prompt <span className="font-normal normal-case">(optional)</span>
          </SectionLabel>
          <textarea
            id="prompt"
            className={cx(FIELD, "min-h-[80px] resize-y font-mono")}
            placeholder="Boost rare vocabulary, e.g. Supabase, LiveKit, Kubernetes."
            value={draft.prompt ?? ""}
            onChange={(e) => update({ prompt: promptValue(e.target.value) })}
          />
          <Help>Prepended to every transcription. Useful for technical terms or names Whisper tends to mishear.</Help>
        </div>

        <Block>
          <CloudSection draft={draft} hasStoredKey={hasStoredKey} update={update} />
        </Block>

        <Block>
          <div>
            <SectionLabel>Global hotkey</SectionLabel>
            <HotkeyField value={draft.hotkey} onChange={(hotkey) => update({ hotkey })} />
            <Help>Press Alt+Space (default) from any app to start/stop recording. Click the field above and press a new combination to rebind.</Help>
          </div>
          <SwitchRow
            label="Auto-copy to clipboard"
            description="Put the transcription on the clipboard the moment it completes."
            checked={draft.auto_copy}
            onChange={(auto_copy) => update({ auto_copy })}
          />
          <SwitchRow
            label="Notify when done"
            description="Show a notification once the transcription is ready."
            checked={draft.notify_on_done}
            onChange={(notify_on_done) => update({ notify_on_done })}
          />
          <div className="border-t border-border-default pt-3">
            <div className="flex items-center justify-between gap-3">
              <div>
                <div className="text-sm text-text-default">Diagnostics</div>
                <div className="text-[11px] text-text-muted">Test clipboard write + notification delivery.</div>
              </div>
              <Button variant="ghost" size="sm" loading={diagRunning} onClick={() => void runTest()}>
                Run test
              </Button>
            </div>
            {diagOutput !== null && (
              <pre data-testid="diagnostics-output" className="mt-2 rounded-sm bg-black/40 p-2 font-mono text-[11px] whitespace-pre-wrap text-text-default">
                {diagOutput}
              </pre>
            )}
          </div>
        </Block>

        <RecordingsRow />

        {requiresRestart && (
          <div role="status" className="rounded-md border border-[rgba(255,181,71,0.35)] bg-[rgba(255,181,71,0.08)] p-3 text-xs text-[#ffcf85]">
            Settings changed. Restart the app for the new configuration to take effect.
          </div>
        )}

        {saveError && (
          <div role="alert" className="rounded-md border border-[rgba(255,92,92,0.4)] bg-[rgba(255,92,92,0.1)] p-3 text-xs text-[#ffa0a0]">
            {saveError}
          </div>
        )}
      </div>
    </Dialog>
  );
}
