// The YouTube tab: a link form, the running and failed requests, the YouTube transcripts and
// the downloader's footer.
import { useEffect, useState, type FormEvent } from "react";
import { Button, ConfirmButton, Select, Spinner } from "../components";
import { cx } from "../components/cx";
import { LANGUAGES } from "../lib/languages";
import { useFilesStore } from "../stores/filesStore";
import { useCloudModeActive, useSettingsStore } from "../stores/settingsStore";
import { jobErrorText, jobStatusText, useYoutubeStore, type YoutubeJob } from "../stores/youtubeStore";
import { TranscriptCard } from "../transcript/TranscriptCard";
import { EmptyState } from "../transcript/Waveform";

function useEffectiveLanguage(): string {
  const chosen = useYoutubeStore((s) => s.language);
  const fromSettings = useSettingsStore((s) => s.settings.language);
  return chosen ?? fromSettings;
}

function YoutubeForm() {
  const cloud = useCloudModeActive();
  const language = useEffectiveLanguage();
  const [link, setLink] = useState("");
  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    if (link.trim() === "") return;
    useYoutubeStore.getState().submit(link, language);
    setLink("");
  };
  return (
    <form onSubmit={onSubmit} className="rounded-xl border border-border-default bg-white/[0.02] px-5 py-4">
      <h2 className="font-display text-[15px] font-semibold text-text-default">Transcribe a YouTube video</h2>
      <p className="mt-1 text-[13px] text-text-muted">
        Paste a link. The audio is downloaded in the background and transcribed{cloud ? " with Groq" : " on this device"}, with
        timestamps.
      </p>
      <div className="mt-3 flex flex-wrap items-center gap-2">
        <input
          type="url"
          aria-label="YouTube link"
          placeholder="https://www.youtube.com/watch?v=…"
          value={link}
          onChange={(e) => setLink(e.target.value)}
          className="focus-ring h-9 min-w-0 flex-1 rounded-md border border-border-default bg-surface-elev px-3 font-mono text-sm text-text-default placeholder:text-text-muted/60"
        />
        <Select
          aria-label="Spoken language"
          value={language}
          onChange={(e) => useYoutubeStore.getState().setLanguage(e.target.value)}
          className="h-9 pl-2 text-sm"
        >
          {LANGUAGES.map((l) => (
            <option key={l.value} value={l.value}>
              {l.label}
            </option>
          ))}
        </Select>
        <Button type="submit" disabled={link.trim() === ""}>
          Transcribe
        </Button>
      </div>
    </form>
  );
}

function YoutubeJobRow({ job }: { job: YoutubeJob }) {
  const updating = useYoutubeStore((s) => s.updatingDownloader);
  const st = job.status;
  const failed = st.kind === "failed";
  const pct = st.kind === "downloading" && st.fraction != null ? Math.round(st.fraction * 100) : null;
  const s = useYoutubeStore.getState();
  const updateAndRetry = () => {
    void s.updateDownloader().finally(() => useYoutubeStore.getState().retry(job.id));
  };
  return (
    <li
      aria-label={job.url}
      className={cx(
        "rounded-xl border px-4 py-3",
        failed ? "border-danger/40 bg-danger/5" : "border-border-default bg-surface-elev",
      )}
    >
      <div className="flex items-center gap-3">
        {!failed && <Spinner size="sm" />}
        <span className="min-w-0 flex-1 truncate font-mono text-xs text-text-default">{job.url}</span>
        <span className="shrink-0 text-xs text-text-muted">{jobStatusText(job)}</span>
      </div>
      {st.kind === "downloading" && (
        <div
          role="progressbar"
          aria-label={`Downloading ${job.url}`}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={pct ?? undefined}
          className="mt-2 h-[3px] w-full overflow-hidden rounded-full bg-white/10"
        >
          {pct != null ? (
            <div className="h-full rounded-full bg-accent-primary transition-[width] duration-[160ms] ease-out" style={{ width: `${pct}%` }} />
          ) : (
            <div className="animate-pulse h-full w-1/3 rounded-full bg-accent-primary" />
          )}
        </div>
      )}
      {failed && (
        <>
          <p className="mt-2 text-xs break-words text-danger-hover">{jobErrorText(job)}</p>
          <div className="mt-2 flex flex-wrap gap-2">
            {st.downloaderFailed && (
              <Button size="sm" variant="secondary" loading={updating} disabled={updating} onClick={updateAndRetry}>
                Update downloader &amp; retry
              </Button>
            )}
            <Button size="sm" variant="secondary" onClick={() => s.retry(job.id)}>
              Retry
            </Button>
            <Button size="sm" variant="ghost" onClick={() => s.dismiss(job.id)}>
              Dismiss
            </Button>
          </div>
        </>
      )}
    </li>
  );
}

function PlayIcon() {
  return (
    <svg viewBox="0 0 24 24" className="size-[24px] text-white" fill="currentColor" aria-hidden="true">
      <path d="M8 5v14l11-7z" />
    </svg>
  );
}

function YoutubeTranscriptsList() {
  const loaded = useFilesStore((s) => s.loaded);
  const list = useFilesStore((s) => s.list);
  useEffect(() => {
    if (!useFilesStore.getState().loaded) void useFilesStore.getState().refresh();
  }, []);
  const yt = list.filter((m) => m.source_url != null);
  if (loaded && yt.length === 0) {
    return <EmptyState icon={<PlayIcon />} title="No YouTube transcripts yet" hint="Paste a link above to start." />;
  }
  return (
    <section aria-label="YouTube transcripts" className="flex flex-col gap-3">
      <div className="flex items-center gap-2">
        <h3 className="text-xs font-semibold uppercase tracking-wide text-text-muted">YouTube transcripts · {loaded ? yt.length : 0}</h3>
        {yt.length > 0 && (
          <ConfirmButton
            className="ml-auto"
            label="Clear all"
            confirmLabel="Clear all YouTube transcripts?"
            title="Permanently delete every YouTube transcript and its audio"
            onConfirm={() => void useFilesStore.getState().clearTranscripts(yt.map((m) => m.id)).catch(() => {})}
          />
        )}
      </div>
      {/* The first card mounts open; a transcript that arrives later mounts first, open too. */}
      {yt.map((m, i) => (
        <TranscriptCard key={m.id} meta={m} defaultOpen={i === 0} />
      ))}
    </section>
  );
}

function DownloaderFooter() {
  const downloader = useYoutubeStore((s) => s.downloader);
  const error = useYoutubeStore((s) => s.downloaderError);
  const updating = useYoutubeStore((s) => s.updatingDownloader);
  const busy = useYoutubeStore((s) => s.jobs.some((j) => j.status.kind !== "failed"));
  useEffect(() => {
    if (useYoutubeStore.getState().downloader === null) void useYoutubeStore.getState().loadDownloaderStatus();
  }, []);
  return (
    <footer className="mt-auto flex items-center gap-3 pt-2 text-xs text-text-muted">
      <span className="min-w-0 flex-1">
        {error ? (
          <span className="text-danger-hover">{error}</span>
        ) : downloader ? (
          `Downloader: yt-dlp ${downloader.version} (${downloader.updated ? "updated" : "bundled"})`
        ) : (
          "Checking downloader…"
        )}
      </span>
      <Button
        variant="ghost"
        size="sm"
        loading={updating}
        disabled={updating || busy}
        title={busy ? "Available once current downloads finish" : undefined}
        onClick={() => void useYoutubeStore.getState().updateDownloader()}
      >
        Update downloader
      </Button>
    </footer>
  );
}

export function YoutubeTab() {
  const jobs = useYoutubeStore((s) => s.jobs);
  return (
    <section aria-label="YouTube" className="flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto">
      <YoutubeForm />
      {jobs.length > 0 && (
        <ul aria-label="YouTube jobs" className="flex flex-col gap-2">
          {jobs.map((j) => (
            <YoutubeJobRow key={j.id} job={j} />
          ))}
        </ul>
      )}
      <YoutubeTranscriptsList />
      <DownloaderFooter />
    </section>
  );
}
