import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { useSettingsStore } from "../stores/settingsStore";
import { useYoutubeStore, youtubeBadgeCount } from "../stores/youtubeStore";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import type { Transcript } from "../types";
import { YoutubeTab } from "./YoutubeTab";

const video: Transcript = {
  id: "yt1",
  filename: "A talk",
  language: "en",
  duration_ms: 5000,
  created_at: "2026-01-01T00:00:00Z",
  engine: "groq",
  segments: [{ start_ms: 0, end_ms: 5000, text: "From the video.", words: null }],
  audio_path: null,
  waveform: null,
  source_url: "https://www.youtube.com/watch?v=abc",
};

const link = () => screen.getByRole("textbox", { name: "YouTube link" });
const progress = (job_id: string, stage: "downloading" | "transcribing", fraction: number | null = null) =>
  act(() => useYoutubeStore.getState().onProgress({ job_id, stage, fraction }));

describe("YouTube tab", () => {
  let fake: FakeBridge;
  let job: { resolve(v: Transcript): void; reject(e: unknown): void };
  beforeEach(() => {
    fake = installFakeBridge()
      .on("list_transcripts", [])
      .on("get_downloader_status", { version: "2025.01.01", updated: false });
    job = fake.defer<Transcript>("transcribe_youtube");
    useSettingsStore.setState({ settings: { ...useSettingsStore.getState().settings, language: "de" } });
  });

  it("sends the trimmed link with the effective language and empties the field", async () => {
    render(<YoutubeTab />);
    const button = screen.getByRole("button", { name: "Transcribe" });
    fireEvent.change(link(), { target: { value: "   " } });
    expect(button).toBeDisabled();
    fireEvent.change(link(), { target: { value: "  https://youtu.be/abc  " } });
    fireEvent.click(button);
    const [call] = fake.callsOf("transcribe_youtube");
    expect(call.args).toEqual({ url: "https://youtu.be/abc", language: "de", jobId: useYoutubeStore.getState().jobs[0].id });
    expect(link()).toHaveValue("");
    expect(screen.getByText("Fetching audio…")).toBeInTheDocument();
    expect(await screen.findByText("Downloader: yt-dlp 2025.01.01 (bundled)")).toBeInTheDocument();
    const update = screen.getByRole("button", { name: "Update downloader" });
    expect(update).toBeDisabled();
    expect(update).toHaveAttribute("title", "Available once current downloads finish");
  });

  it("follows progress by whole percent and ignores unknown or failed jobs", async () => {
    render(<YoutubeTab />);
    fireEvent.change(link(), { target: { value: "https://youtu.be/abc" } });
    fireEvent.click(screen.getByRole("button", { name: "Transcribe" }));
    const id = useYoutubeStore.getState().jobs[0].id;
    progress(id, "downloading", 0.416);
    const before = useYoutubeStore.getState().jobs;
    progress(id, "downloading", 0.424);
    expect(useYoutubeStore.getState().jobs).toBe(before);
    expect(screen.getByText("Downloading 42%")).toBeInTheDocument();
    expect(screen.getByRole("progressbar", { name: "Downloading https://youtu.be/abc" })).toHaveAttribute("aria-valuenow", "42");
    progress("someone-else", "transcribing");
    expect(useYoutubeStore.getState().jobs).toBe(before);
    progress(id, "transcribing");
    expect(screen.getByText("Transcribing…")).toBeInTheDocument();
    expect(youtubeBadgeCount(useYoutubeStore.getState())).toBe(1);
    await act(async () => job.reject("Not a valid link."));
    expect(screen.getByText("Failed")).toBeInTheDocument();
    expect(screen.getByText("Not a valid link.")).toBeInTheDocument();
    progress(id, "downloading", 0.5);
    expect(screen.getByText("Failed")).toBeInTheDocument();
    expect(youtubeBadgeCount(useYoutubeStore.getState())).toBe(0);
    expect(screen.queryByRole("button", { name: "Update downloader & retry" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(useYoutubeStore.getState().jobs).toEqual([]);
  });

  it("puts a finished job's transcript first and open", async () => {
    render(<YoutubeTab />);
    expect(await screen.findByText("No YouTube transcripts yet")).toBeInTheDocument();
    fireEvent.change(link(), { target: { value: "https://youtu.be/abc" } });
    fireEvent.click(screen.getByRole("button", { name: "Transcribe" }));
    await act(async () => job.resolve(video));
    expect(useYoutubeStore.getState().jobs).toEqual([]);
    expect(await screen.findByText("From the video.")).toBeInTheDocument();
    expect(screen.getByText("YouTube transcripts · 1")).toBeInTheDocument();
  });

  it("explains a downloader failure and retries after an update even when it fails", async () => {
    fake.fail("update_downloader", "update failed: offline");
    render(<YoutubeTab />);
    useYoutubeStore.setState({ language: "fr" });
    fireEvent.change(link(), { target: { value: "https://youtu.be/abc" } });
    fireEvent.click(screen.getByRole("button", { name: "Transcribe" }));
    await act(async () => job.reject("yt-dlp: DOWNLOADER_FAILED:  HTTP Error 403"));
    expect(
      screen.getByText(
        "Couldn't download this video. YouTube may have changed something — updating the downloader usually fixes it. (HTTP Error 403)",
      ),
    ).toBeInTheDocument();
    act(() => useYoutubeStore.getState().setLanguage("es"));
    fireEvent.click(screen.getByRole("button", { name: "Update downloader & retry" }));
    await waitFor(() => expect(fake.count("transcribe_youtube")).toBe(2));
    const [first, second] = fake.callsOf("transcribe_youtube");
    expect(second.args).toEqual(first.args);
    expect(first.args.language).toBe("fr");
    expect(screen.getByText("update failed: offline")).toBeInTheDocument();
    expect(within(screen.getByRole("list", { name: "YouTube jobs" })).getByText("Fetching audio…")).toBeInTheDocument();
  });
});
