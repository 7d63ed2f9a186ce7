import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { logFailure, notificationPlugin } from "../bridge";
import { commands } from "../commands";
import { Banner, Button, Card, Emphasis, cx } from "../components";
import { cpuDrawn, everyTenth } from "../lib/drawing";
import { formatClockTime, formatDuration, formatElapsed, wordCharSummary } from "../lib/format";
import { hotkeyLabel } from "../lib/hotkey";
import { copyToClipboard, notificationAllowed } from "../lib/notify";
import { useDictationHistoryStore } from "../stores/dictationHistoryStore";
import { useDictationStore, type RecordState } from "../stores/dictationStore";
import { useCloudModeActive, useSettingsStore } from "../stores/settingsStore";
import { useUiStore } from "../stores/uiStore";
import { HistorySection } from "./HistorySection";
import { LevelMeter } from "./LevelMeter";
import { deliverTranscription } from "./recorder";

const NOTIFICATION_POLL_MS = 3000;
const COPY_CONFIRM_MS = 1200;
const ELAPSED_REFRESH_MS = 100;
export const CLOUD_API_HOST = "api.groq.com";

/** Stops the recording; a finished entry goes to the history and is delivered. */
export async function stopAndDeliver(): Promise<void> {
  const entry = await useDictationStore.getState().stop();
  if (!entry) return;
  useDictationHistoryStore.getState().prepend(entry);
  void deliverTranscription(entry);
}

/** The record button is off while transcribing and, in local mode, until engine and mic are ready. */
export function useRecordDisabled(): boolean {
  const cloud = useCloudModeActive();
  const recordState = useDictationStore((s) => s.recordState);
  const serverReady = useDictationStore((s) => s.server.ready);
  const micGranted = useDictationStore((s) => s.mic.granted);
  if (recordState === "transcribing") return true;
  return !cloud && (!serverReady || !micGranted);
}

function MicBanner() {
  const cloud = useCloudModeActive();
  const mic = useDictationStore((s) => s.mic);
  const checking = useDictationStore((s) => s.micChecking);
  if (cloud || !mic.checked || mic.granted) return null;
  return (
    <Banner
      variant="warning"
      title="Microphone access required"
      actions={
        <>
          <Button
            variant="ghost"
            size="sm"
            disabled={checking}
            loading={checking}
            onClick={() => void useDictationStore.getState().recheckMic()}
          >
            {checking ? "Checking…" : "Check again"}
          </Button>
          <Button size="sm" onClick={() => commands.openMicSettings().catch((err) => logFailure("open_mic_settings", err))}>
            Open Settings
          </Button>
        </>
      }
    >
      Vocarra needs microphone access to transcribe your voice. Grant access in Settings, then click{" "}
      <Emphasis>Check again</Emphasis>.
    </Banner>
  );
}

function NotificationBanner() {
  const loaded = useSettingsStore((s) => s.loaded);
  const notifyOn = useSettingsStore((s) => s.settings.notify_on_done);
  const [perm, setPerm] = useState({ granted: false, checked: false, requesting: false });
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    if (perm.granted) return;
    let cancelled = false;
    const refresh = () =>
      notificationAllowed()
        .catch(() => false)
        .then((granted) => {
          if (!cancelled) setPerm((p) => ({ ...p, granted, checked: true }));
        });
    if (!perm.checked) void refresh();
    const id = setInterval(() => void refresh(), NOTIFICATION_POLL_MS);
    return () => {
      cancelled = true;
      clearInterval(id);
    };
  }, [perm.granted, perm.checked]);

  if (!loaded || !perm.checked || !notifyOn || perm.granted) return null;

  const request = async () => {
    setPerm((p) => ({ ...p, requesting: true }));
    let granted = false;
    try {
      granted = (await notificationPlugin.requestPermission()) === "granted";
    } catch {
      granted = false;
    }
    if (alive.current) setPerm({ granted, checked: true, requesting: false });
  };

  return (
    <Banner
      variant="warning"
      title="Notifications required"
      actions={
        <>
          <Button size="sm" disabled={perm.requesting} loading={perm.requesting} onClick={() => void request()}>
            {perm.requesting ? "Asking…" : "Enable notifications"}
          </Button>
          <Button
            variant="ghost"
            size="sm"
            onClick={() =>
              commands.openNotificationSettings().catch((err) => logFailure("open_notification_settings", err))
            }
          >
            Open Settings
          </Button>
        </>
      }
    >
      "Notify when done" is on, but notifications aren't allowed for Vocarra yet. Click{" "}
      <Emphasis>Enable notifications</Emphasis> to allow them, or grant it manually in Settings.
    </Banner>
  );
}

export function RecordOrb(props: { state: RecordState; disabled: boolean; onStart(): void; onStop(): void }) {
  const { state, disabled } = props;
  const label = state === "idle" ? "Start recording" : state === "recording" ? "Stop recording" : "Transcribing";
  return (
    <div className="relative size-[84px]">
      {state === "recording" ? (
        <>
          <span aria-hidden="true" className="absolute inset-0 rounded-full bg-danger/40 motion-safe:animate-recording-ring" />
          <span
            aria-hidden="true"
            className="absolute inset-0 rounded-full bg-pink/40 motion-safe:animate-recording-ring [animation-delay:0.8s]"
          />
        </>
      ) : null}
      {state === "transcribing" ? (
        <span
          aria-hidden="true"
          className="absolute -inset-[6px] animate-spin-ring rounded-full bg-[conic-gradient(var(--color-teal),var(--color-violet),var(--color-pink),var(--color-teal))]"
        />
      ) : null}
      <button
        type="button"
        aria-label={label}
        aria-busy={state === "transcribing" || undefined}
        disabled={disabled}
        onClick={() => (state === "idle" ? props.onStart() : state === "recording" ? props.onStop() : undefined)}
        className={cx(
          "orb focus-ring relative inline-flex size-[84px] items-center justify-center rounded-full transition",
          state === "recording" && "orb-recording",
          "disabled:cursor-not-allowed disabled:opacity-45 disabled:saturate-50",
          state !== "transcribing" && "enabled:hover:scale-105 enabled:active:scale-95",
        )}
      >
        {state === "idle" ? (
          <svg aria-hidden="true" viewBox="0 0 24 24" className="size-8 fill-white">
            <path d="M12 14a3 3 0 0 0 3-3V5a3 3 0 0 0-6 0v6a3 3 0 0 0 3 3Zm5-3a5 5 0 0 1-10 0H5a7 7 0 0 0 6 6.92V21h2v-3.08A7 7 0 0 0 19 11h-2Z" />
          </svg>
        ) : state === "recording" ? (
          <span aria-hidden="true" className="size-6 rounded-md bg-white" />
        ) : (
          <span aria-hidden="true" className="size-7 animate-spin-orb rounded-full border-[3px] border-white/30 border-t-white" />
        )}
      </button>
    </div>
  );
}

function elapsedText(since: number | null, now: number): string {
  return formatElapsed(since === null ? 0 : Math.max(0, now - since));
}

// The elapsed time changes ten times a second. It writes its text straight into its node (no render of
// the tree around it) and sits in a box of its own size, one character cell per character of the
// monospaced text, laid out apart from the bar: a new text repaints those few characters, not the bar.
function Elapsed({ since }: { since: number | null }) {
  const node = useRef<HTMLSpanElement | null>(null);
  const from = useRef(since);
  from.current = since;
  const show = () => {
    const el = node.current;
    if (!el) return;
    const text = elapsedText(from.current, Date.now());
    if (el.textContent === text) return;
    // The same text node each time, so the change is one of its characters and nothing around it.
    if (el.firstChild instanceof Text) el.firstChild.nodeValue = text;
    else el.textContent = text;
    const width = `${text.length}ch`;
    if (el.style.width !== width) el.style.width = width;
  };
  useLayoutEffect(show);
  useEffect(() => {
    // Drawn on the CPU: on the wall clock's tenths, in the same task as the level meter.
    if (cpuDrawn()) return everyTenth(show);
    const id = setInterval(show, ELAPSED_REFRESH_MS);
    return () => clearInterval(id);
    // `show` reads the start through a ref; one clock for the component's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return <span ref={node} className="inline-block h-[1lh] shrink-0 font-mono whitespace-nowrap tabular-nums [contain:size_layout]" />;
}

function RecordControl() {
  const recordState = useDictationStore((s) => s.recordState);
  const recordStartedAt = useDictationStore((s) => s.recordStartedAt);
  const transcribeStartedAt = useDictationStore((s) => s.transcribeStartedAt);
  const hotkey = useSettingsStore((s) => s.settings.hotkey);
  const disabled = useRecordDisabled();
  return (
    <div className="flex flex-col items-center gap-4">
      <RecordOrb
        state={recordState}
        disabled={disabled}
        onStart={() => void useDictationStore.getState().start()}
        onStop={() => void stopAndDeliver()}
      />
      <div
        className={cx(
          "glass flex h-[48px] w-full max-w-[448px] items-center justify-center gap-3 rounded-full border px-4 text-sm",
          recordState === "recording" ? "border-danger/40 shadow-[0_0_24px_rgba(255,77,109,0.35)]" : "border-border-default",
        )}
      >
        <span className="sr-only" aria-live="polite">
          {recordState === "recording" ? "Recording" : recordState === "transcribing" ? "Transcribing" : ""}
        </span>
        {recordState === "idle" ? (
          disabled ? (
            <span className="text-text-muted">Getting ready…</span>
          ) : (
            <span className="text-text-muted">
              Press <kbd className="rounded border border-border-strong px-1.5 font-mono text-xs">{hotkeyLabel(hotkey)}</kbd>{" "}
              anywhere, or click the mic
            </span>
          )
        ) : recordState === "recording" ? (
          <>
            <span aria-hidden="true" className="size-2 shrink-0 animate-pulse-opacity-fast rounded-full bg-danger" />
            <LevelMeter />
            <Elapsed since={recordStartedAt} />
          </>
        ) : (
          <>
            <span aria-hidden="true" className="size-2 shrink-0 rounded-full bg-violet" />
            <span className="text-gradient-running">Transcribing…</span>
            <Elapsed since={transcribeStartedAt} />
          </>
        )}
      </div>
    </div>
  );
}

function SwitchToLocalButton() {
  const [busy, setBusy] = useState(false);
  const onClick = async () => {
    setBusy(true);
    try {
      const settings = useSettingsStore.getState().settings;
      await useSettingsStore.getState().save({ ...settings, cloud_provider: "none" });
      await commands.restartApp();
    } catch (err) {
      logFailure("switch-to-local", err);
      setBusy(false);
    }
  };
  return (
    <Button size="sm" disabled={busy} onClick={() => void onClick()}>
      {busy ? "Switching…" : "Switch to local engine"}
    </Button>
  );
}

function RestartButton() {
  const [busy, setBusy] = useState(false);
  const onClick = () => {
    setBusy(true);
    commands.restartApp().catch((err) => {
      logFailure("restart_app", err);
      setBusy(false);
    });
  };
  return (
    <Button size="sm" disabled={busy} onClick={onClick}>
      {busy ? "Restarting…" : "Restart app"}
    </Button>
  );
}

const SAVED_IN_HISTORY = "Your recording is saved in History — press Retry there.";

function ErrorBanner() {
  const error = useDictationStore((s) => s.error);
  const kind = useDictationStore((s) => s.errorKind);
  if (error === null) return null;
  const dismiss = (
    <Button variant="ghost" size="sm" onClick={() => useDictationStore.getState().clearError()}>
      Dismiss
    </Button>
  );
  switch (kind) {
    case "cloud_unreachable":
      return (
        <Banner
          variant="error"
          title="Groq Cloud is unreachable"
          actions={
            <>
              <SwitchToLocalButton />
              {dismiss}
            </>
          }
        >
          Likely a VPN or network restriction blocking <code>{CLOUD_API_HOST}</code>. Disconnect the VPN, or switch to the
          local engine — the app will restart and run Whisper on-device.
          <br />
          {SAVED_IN_HISTORY}
        </Banner>
      );
    case "engine_offline":
      return (
        <Banner
          variant="error"
          title="Local Whisper engine is offline"
          actions={
            <>
              <RestartButton />
              <Button variant="ghost" size="sm" onClick={() => useUiStore.getState().openSetup()}>
                Open Setup
              </Button>
              {dismiss}
            </>
          }
        >
          {error}
        </Banner>
      );
    case "transcription_failed":
      return (
        <Banner
          variant="error"
          title="Transcription failed"
          actions={
            <>
              {error.startsWith("Too long for Groq") ? <SwitchToLocalButton /> : null}
              {dismiss}
            </>
          }
        >
          {error}
          <br />
          {SAVED_IN_HISTORY}
        </Banner>
      );
    default:
      return (
        <Banner variant="error" title="Something went wrong" actions={dismiss}>
          {error}
        </Banner>
      );
  }
}

function LatestCard() {
  const latest = useDictationStore((s) => s.latest);
  const [copiedId, setCopiedId] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  if (!latest) return null;
  const copy = () => {
    const id = latest.id;
    copyToClipboard(latest.text).then(
      () => {
        setCopiedId(id);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopiedId((c) => (c === id ? null : c)), COPY_CONFIRM_MS);
      },
      (err) => logFailure("clipboard write", err),
    );
  };
  return (
    <Card padding="lg" className="gradient-border" aria-label="Latest">
      <div className="flex items-center justify-between text-xs text-text-muted">
        <span className="font-semibold text-text-default">Latest</span>
        <span>
          {wordCharSummary(latest.text)} · {formatDuration(latest.duration_ms)} · {formatClockTime(latest.created_at)}
        </span>
      </div>
      <p className="mt-2 max-h-[160px] overflow-y-auto whitespace-pre-wrap">{latest.text}</p>
      <div className="mt-3 flex justify-end">
        <Button size="md" onClick={copy}>
          {copiedId === latest.id ? "Copied ✓" : "Copy"}
        </Button>
      </div>
    </Card>
  );
}

/** The Dictate tab: record control, banners, latest result and the history. */
export function DictateTab() {
  return (
    // When the window is too short for everything, the tab scrolls; the history keeps its own minimum height.
    <section aria-label="Dictate" className="-mx-1 flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto px-1 pt-1 [&>*]:shrink-0">
      <MicBanner />
      <NotificationBanner />
      <RecordControl />
      <ErrorBanner />
      <LatestCard />
      <HistorySection />
    </section>
  );
}
