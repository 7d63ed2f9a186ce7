// The per-card player: reads a file's bytes on first use and plays them from a blob: address.
// At most one card plays at a time.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../bridge";
import { commands } from "../commands";
import { mimeForPath } from "../tabs/historyExport";

let playing: HTMLAudioElement | null = null;

export interface AudioPlayback {
  ready: boolean;
  loading: boolean;
  isPlaying: boolean;
  currentTime: number;
  duration: number;
  error: string | null;
  progress: number;
  toggle(): void;
  seek(fraction: number): void;
}

export function useAudioPlayback(path: string | null | undefined): AudioPlayback {
  const [ready, setReady] = useState(false);
  const [loading, setLoading] = useState(false);
  const [isPlaying, setIsPlaying] = useState(false);
  const [currentTime, setCurrentTime] = useState(0);
  const [duration, setDuration] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const audio = useRef<HTMLAudioElement | null>(null);
  const url = useRef<string | null>(null);
  const pendingLoad = useRef<Promise<HTMLAudioElement | null> | null>(null);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      const el = audio.current;
      if (el) {
        el.pause();
        el.removeAttribute("src");
        if (playing === el) playing = null;
      }
      if (url.current) URL.revokeObjectURL(url.current);
      audio.current = null;
      url.current = null;
    };
  }, [path]);

  const load = useCallback((): Promise<HTMLAudioElement | null> => {
    if (audio.current) return Promise.resolve(audio.current);
    if (!path) return Promise.resolve(null);
    if (pendingLoad.current) return pendingLoad.current;
    setLoading(true);
    setError(null);
    const p = commands.readAudioBytes(path).then(
      (bytes) => {
        pendingLoad.current = null;
        if (!alive.current) return null;
        const type = mimeForPath(path);
        const src = URL.createObjectURL(type ? new Blob([bytes], { type }) : new Blob([bytes]));
        url.current = src;
        const el = new Audio();
        el.preload = "metadata";
        el.addEventListener("loadedmetadata", () => {
          setReady(true);
          setDuration(Number.isFinite(el.duration) ? el.duration : 0);
          setLoading(false);
        });
        el.addEventListener("timeupdate", () => setCurrentTime(el.currentTime));
        el.addEventListener("play", () => {
          if (playing && playing !== el) playing.pause();
          playing = el;
          setIsPlaying(true);
        });
        el.addEventListener("pause", () => setIsPlaying(false));
        el.addEventListener("ended", () => {
          el.currentTime = 0;
          setCurrentTime(0);
          setIsPlaying(false);
        });
        el.addEventListener("error", () => {
          setLoading(false);
          setError("playback failed");
        });
        el.src = src;
        audio.current = el;
        return el;
      },
      (err) => {
        pendingLoad.current = null;
        if (alive.current) {
          setLoading(false);
          setError(errorText(err));
        }
        return null;
      },
    );
    pendingLoad.current = p;
    return p;
  }, [path]);

  const start = (el: HTMLAudioElement) => {
    Promise.resolve(el.play()).catch((err) => alive.current && setError(errorText(err)));
  };

  const toggle = useCallback(() => {
    void load().then((el) => {
      if (!el) return;
      if (el.paused) start(el);
      else el.pause();
    });
  }, [load]);

  const seek = useCallback(
    (fraction: number) => {
      void load().then((el) => {
        if (!el) return;
        const f = Math.min(1, Math.max(0, fraction));
        const d = Number.isFinite(el.duration) ? el.duration : 0;
        if (d > 0) {
          el.currentTime = f * d;
          setCurrentTime(el.currentTime);
        }
        if (el.paused) start(el);
      });
    },
    [load],
  );

  return {
    ready,
    loading,
    isPlaying,
    currentTime,
    duration,
    error,
    progress: duration > 0 ? currentTime / duration : 0,
    toggle,
    seek,
  };
}
