// The Uploaded audio files tab: dropped files gathered in batches with their waveforms, the
// page-wide transcription queue, and the stored file transcripts.
import { useEffect, useState } from "react";
import { Button, ConfirmButton, Select, Spinner } from "../components";
import { cx } from "../components/cx";
import { formatBytes, formatDuration, formatRelativeTime } from "../lib/format";
import { LANGUAGES } from "../lib/languages";
import { isFileTranscript, useFilesStore, type PendingFile, type QueueItem } from "../stores/filesStore";
import { useCloudModeActive, useSettingsStore } from "../stores/settingsStore";
import { useAudioPlayback } from "../transcript/audio";
import { TranscriptCard } from "../transcript/TranscriptCard";
import { EmptyState, PlayButton, TimeAxis, Waveform } from "../transcript/Waveform";


function LanguageSelect(props: { value: string; onChange(v: string): void; label: string; title?: string; disabled?: boolean }) {
  return (
    <Select
      aria-label={props.label}
      title={props.title}
      disabled={props.disabled}
      value={props.value}
      onChange={(e) => props.onChange(e.target.value)}
      className="h-7 pl-2 text-xs"
    >
      {LANGUAGES.map((l) => (
        <option key={l.value} value={l.value}>
          {l.label}
        </option>
      ))}
    </Select>
  );
}

function FilesDropHeader() {
  const cloud = useCloudModeActive();
  const anyPending = useFilesStore((s) => s.pending.length > 0);
  const defaultLanguage = useFilesStore((s) => s.defaultLanguage);
  return (
    <section className="flex flex-wrap items-start justify-between gap-4 rounded-xl border border-dashed border-border-strong px-5 py-4">
      <div className="min-w-0 flex-1">
        <h2 className="font-display text-[15px] font-semibold text-text-default">
          {anyPending ? "Drop more audio anywhere on this tab" : "Drop audio anywhere on this tab"}
        </h2>
        <p className="mt-1 text-[13px] text-text-muted">
          {"Each batch shows waveforms first so you can skip silent files — nothing is sent to"}{" "}
          {cloud ? "Groq" : "the local engine"}
          {" until you click Transcribe. Word-level timing"}
          {cloud ? "" : " requires cloud transcription"}.
        </p>
      </div>
      <label className="flex items-center gap-2 text-xs text-text-muted">
        Default
        <LanguageSelect
          label="Default"
          title="Default language for new batches. Override per-file on each card."
          value={defaultLanguage}
          onChange={(v) => useFilesStore.getState().setDefaultLanguage(v)}
        />
      </label>
    </section>
  );
}

const QUEUE_STATUS: Record<QueueItem["status"], string> = {
  queued: "Queued",
  running: "Transcribing…",
  done: "Done",
  failed: "Failed",
  cancelled: "Cancelled",
};

function QueueRow({ item }: { item: QueueItem }) {
  const s = useFilesStore.getState();
  const finished = item.status === "failed" || item.status === "cancelled";
  return (
    <li className="flex items-center gap-3 px-3 py-2" aria-label={item.filename}>
      {item.status === "running" ? (
        <Spinner size="sm" className="text-warn" />
      ) : (
        <span
          aria-hidden="true"
          className={cx(
            "size-[8px] shrink-0 rounded-full",
            item.status === "queued" && "bg-text-muted",
            item.status === "failed" && "bg-danger",
            item.status === "cancelled" && "bg-text-muted/40",
          )}
        />
      )}
      <div className="min-w-0 flex-1">
        <p className="truncate text-sm text-text-default">{item.filename}</p>
        <p className="truncate font-mono text-[11px] text-text-muted">
          {QUEUE_STATUS[item.status]} · {item.language}
          {item.status === "failed" && item.error ? ` — ${item.error}` : ""}
        </p>
      </div>
      {item.status === "queued" && (
        <Button variant="ghost" size="sm" onClick={() => s.cancel(item.id)}>
          Cancel
        </Button>
      )}
      {finished && (
        <>
          <Button variant="secondary" size="sm" onClick={() => s.retry(item.id)}>
            Retry
          </Button>
          <Button variant="ghost" size="sm" onClick={() => s.removeFromQueue(item.id)}>
            Dismiss
          </Button>
        </>
      )}
    </li>
  );
}

function QueueSection() {
  const queue = useFilesStore((s) => s.queue);
  const open = queue.filter((q) => q.status !== "done");
  if (open.length === 0) return null;
  const anyFinished = queue.some((q) => q.status === "failed" || q.status === "cancelled");
  return (
    <section aria-label="Queue" className="rounded-xl border border-border-default bg-surface-elev">
      <div className="flex items-center justify-between px-3 pt-3">
        <h3 className="text-xs font-semibold uppercase tracking-wide text-text-muted">Queue · {open.length}</h3>
        {anyFinished && (
          <button
            type="button"
            className="focus-ring text-xs text-accent-primary hover:underline"
            onClick={() => useFilesStore.getState().clearFinishedQueue()}
          >
            Clear finished
          </button>
        )}
      </div>
      <ul>
        {open.map((q) => (
          <QueueRow key={q.id} item={q} />
        ))}
      </ul>
    </section>
  );
}

const BADGE: Record<PendingFile["status"], { text: string; cls: string }> = {
  analyzing: { text: "Analyzing", cls: "bg-white/10 text-text-muted" },
  ready: { text: "Ready", cls: "bg-accent-primary/20 text-accent-primary-hover" },
  transcribing: { text: "Working", cls: "animate-badge-pulse bg-warn/20 text-warn" },
  done: { text: "Done", cls: "bg-success/20 text-success" },
  error: { text: "Error", cls: "bg-danger/20 text-danger-hover" },
};

const STRIPE: Record<PendingFile["status"], string> = {
  analyzing: "border-border-default",
  ready: "border-accent-primary/40 border-l-accent-primary",
  transcribing: "border-warn/40 border-l-warn",
  done: "border-success/40 border-l-success",
  error: "border-danger/40 border-l-danger",
};

function PendingFileCard({ file }: { file: PendingFile }) {
  const audio = useAudioPlayback(file.path);
  const s = useFilesStore.getState();
  const hasQueueItem = useFilesStore((st) => st.queue.some((q) => q.id === file.id));
  const { status } = file;
  const inactive = status === "analyzing" || status === "error";
  const started = audio.isPlaying || audio.currentTime > 0;
  const badge = BADGE[status];
  return (
    <article
      aria-label={file.filename}
      className={cx("overflow-hidden rounded-xl border border-l-4 bg-surface-elev", STRIPE[status])}
    >
      <div className="px-4 pt-3">
        <div className="flex items-center gap-2">
          <p className="min-w-0 flex-1 truncate text-sm font-medium text-text-default">{file.filename}</p>
          <span className={cx("rounded-full px-2 py-0.5 text-[10px] font-semibold uppercase", badge.cls)}>{badge.text}</span>
        </div>
        <p className="font-mono text-[11px] text-text-muted">
          {file.duration_ms == null ? "—" : formatDuration(file.duration_ms)} · {file.language.toUpperCase()}
        </p>
      </div>
      <div className="flex items-start gap-3 px-4 py-3">
        <PlayButton playing={audio.isPlaying} loading={audio.loading} disabled={inactive} onClick={audio.toggle} />
        <div className="min-w-0 flex-1">
          <Waveform
            peaks={file.peaks}
            loading={status === "analyzing"}
            tone={status === "error" ? "danger" : status === "done" ? "muted" : "accent"}
            progress={started ? audio.progress : undefined}
            onSeek={inactive ? undefined : audio.seek}
            label={`Waveform preview for ${file.filename}. Click to seek and play.`}
          />
          {file.duration_ms != null && file.duration_ms > 0 && <TimeAxis durationMs={file.duration_ms} />}
        </div>
      </div>
      <div
        className={cx(
          "flex min-h-[44px] items-center gap-2 border-t border-border-default px-4 py-2 text-xs",
          status === "ready" && "bg-accent-primary/5",
          status === "transcribing" && "bg-warn/5",
          status === "done" && "bg-success/5",
          status === "error" && "bg-danger/5",
        )}
      >
        {status === "analyzing" && (
          <>
            <Spinner size="sm" label="Reading audio…" />
            <span className="text-text-muted">Reading audio…</span>
          </>
        )}
        {(status === "ready" || status === "transcribing") && (
          <label className="flex items-center gap-2 text-text-muted">
            Lang
            <LanguageSelect
              label="Lang"
              value={file.language}
              disabled={status !== "ready"}
              onChange={(v) => s.setPendingLanguage(file.id, v)}
            />
          </label>
        )}
        {status === "ready" && (
          <div className="ml-auto flex gap-2">
            <Button variant="ghost" size="sm" title="Remove from this batch" onClick={() => s.removePending(file.id)}>
              Remove
            </Button>
            <Button size="sm" onClick={() => s.transcribePending(file.id)}>
              Transcribe
            </Button>
          </div>
        )}
        {status === "transcribing" && (
          <span className="ml-auto flex items-center gap-2 text-warn">
            <Spinner size="sm" label="Transcribing…" />
            Transcribing…
          </span>
        )}
        {status === "error" && (
          <>
            <span className="min-w-0 flex-1 truncate font-mono text-danger-hover" title={file.message}>
              {file.message}
            </span>
            <Button variant="ghost" size="sm" onClick={() => s.removePending(file.id)}>
              Dismiss
            </Button>
            <Button
              variant="secondary"
              size="sm"
              onClick={() => (hasQueueItem ? s.retry(file.id) : s.reanalyze(file.id))}
            >
              Retry
            </Button>
          </>
        )}
      </div>
    </article>
  );
}

function useMinuteTick() {
  const [, setTick] = useState(0);
  useEffect(() => {
    const id = setInterval(() => setTick((t) => t + 1), 60_000);
    return () => clearInterval(id);
  }, []);
}

function BatchSection({ files, newest }: { files: PendingFile[]; newest: boolean }) {
  useMinuteTick();
  const list = useFilesStore((s) => s.list);
  const n = files.length;
  const count = (f: (p: PendingFile) => boolean) => files.filter(f).length;
  const working = count((p) => p.status === "analyzing" || p.status === "transcribing");
  const done = count((p) => p.status === "done");
  const failed = count((p) => p.status === "error");
  const ready = count((p) => p.status === "ready");
  const transcribing = files.some((p) => p.status === "transcribing");
  const allDone = done === n;
  const batchId = files[0].batchId;
  const s = useFilesStore.getState();
  return (
    <section aria-label="Batch" className={cx("flex flex-col gap-3 border-l-2 pl-3", newest ? "border-accent-primary" : "border-transparent")}>
      <div className="flex flex-wrap items-center gap-2">
        <span className="text-xs text-text-muted">{formatRelativeTime(files[0].droppedAt)}</span>
        <span className="text-xs text-text-default">
          {n} {n === 1 ? "file" : "files"}
          {working > 0 && <span className="text-warn"> · {working} working</span>}
          {done > 0 && <span className="text-success"> · {done} done</span>}
          {failed > 0 && <span className="text-danger-hover"> · {failed} failed</span>}
          {working === 0 && done === 0 && failed === 0 && ready > 0 && ready < n && (
            <span className="text-accent-primary-hover"> · {ready} ready</span>
          )}
        </span>
        <div className="ml-auto flex gap-2">
          {ready > 0 && (
            <Button size="sm" title={`Transcribe all ${ready} ready file${ready === 1 ? "" : "s"} in this batch`} onClick={() => s.transcribeBatch(batchId)}>
              {ready === n ? "Transcribe all" : `Transcribe all (${ready})`}
            </Button>
          )}
          {!transcribing &&
            (allDone ? (
              <ConfirmButton label="Hide batch" confirmLabel="Hide?" title="Hide this batch (transcripts remain in the list below)" onConfirm={() => s.clearBatch(batchId)} />
            ) : (
              <ConfirmButton label="Clear batch" confirmLabel="Clear?" title="Remove all files in this batch (won't transcribe)" onConfirm={() => s.clearBatch(batchId)} />
            ))}
        </div>
      </div>
      {files.map((f) => {
        const meta = f.status === "done" ? list.find((m) => m.id === f.transcriptId) : undefined;
        return meta ? <TranscriptCard key={f.id} meta={meta} defaultOpen /> : <PendingFileCard key={f.id} file={f} />;
      })}
    </section>
  );
}

function groupBatches(pending: PendingFile[]): PendingFile[][] {
  const groups = new Map<string, PendingFile[]>();
  for (const p of pending) {
    const g = groups.get(p.batchId);
    if (g) g.push(p);
    else groups.set(p.batchId, [p]);
  }
  return [...groups.values()].sort((a, b) => (a[0].droppedAt < b[0].droppedAt ? 1 : a[0].droppedAt > b[0].droppedAt ? -1 : 0));
}

function DocumentIcon() {
  return (
    <svg viewBox="0 0 24 24" className="size-[26px] text-white" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round">
      <path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z" />
      <path d="M14 3v5h5M9 13h6M9 17h6" />
    </svg>
  );
}

function FileTranscriptsList() {
  const loaded = useFilesStore((s) => s.loaded);
  const list = useFilesStore((s) => s.list);
  const pending = useFilesStore((s) => s.pending);
  const usage = useFilesStore((s) => s.diskUsage);
  if (!loaded) return <p className="py-4 text-center text-sm text-text-muted">Loading transcripts…</p>;
  const all = list.filter(isFileTranscript);
  // Files dropped in a batch are on the tab already: the empty state is only for a tab with nothing.
  if (all.length === 0 && pending.length > 0) return null;
  if (all.length === 0)
    return <EmptyState icon={<DocumentIcon />} title="No audio files yet" hint="Drop audio files anywhere on this tab to transcribe them." />;
  const inBatches = new Set(pending.filter((p) => p.status === "done" && p.transcriptId).map((p) => p.transcriptId));
  const listed = all.filter((m) => !inBatches.has(m.id));
  if (listed.length === 0) return null;
  const n = usage?.audio_file_count ?? 0;
  return (
    <section aria-label="Transcripts" className="flex flex-col gap-3">
      <div className="flex items-center gap-2">
        <h3 className="text-xs font-semibold uppercase tracking-wide text-text-muted">
          Transcripts · {listed.length}
          {usage && (
            <span
              className="ml-1 font-normal normal-case"
              title={`Audio: ${formatBytes(usage.audio_bytes)} (${n} file${n === 1 ? "" : "s"})\nTranscripts: ${formatBytes(usage.transcripts_json_bytes)}\nFree on disk: ${formatBytes(usage.disk_free_bytes)}`}
            >
              · {formatBytes(usage.total_bytes)} used · {formatBytes(usage.disk_free_bytes)} free
            </span>
          )}
        </h3>
        <ConfirmButton
          className="ml-auto"
          label="Clear all"
          confirmLabel="Clear all transcripts?"
          title="Permanently delete every saved transcript"
          onConfirm={() => void useFilesStore.getState().clearTranscripts(all.map((m) => m.id)).catch(() => {})}
        />
      </div>
      {listed.map((m) => (
        <TranscriptCard key={m.id} meta={m} />
      ))}
    </section>
  );
}

export function FilesTab() {
  const pending = useFilesStore((s) => s.pending);
  const settingsLoaded = useSettingsStore((s) => s.loaded);

  useEffect(() => {
    void useFilesStore.getState().refresh();
  }, []);

  // A default of "auto" follows the settings' language once they are known.
  useEffect(() => {
    if (!settingsLoaded) return;
    const language = useSettingsStore.getState().settings.language;
    const files = useFilesStore.getState();
    if (files.defaultLanguage === "auto" && language) files.setDefaultLanguage(language);
  }, [settingsLoaded]);

  const batches = groupBatches(pending);
  return (
    <section aria-label="Uploaded audio files" className="flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto">
      <FilesDropHeader />
      <QueueSection />
      {batches.map((files, i) => (
        <BatchSection key={files[0].batchId} files={files} newest={i === 0} />
      ))}
      <FileTranscriptsList />
    </section>
  );
}
