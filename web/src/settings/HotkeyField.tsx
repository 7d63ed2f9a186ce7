import { useEffect, useRef, useState } from "react";
import { cx } from "../components";
import { captureStep, hotkeyLabel } from "../lib/hotkey";

export interface HotkeyFieldProps {
  value: string;
  onChange(shortcut: string): void;
}

/** Click, then press a combination: it becomes the shortcut text (e.g. "Ctrl+Alt+KeyD"). */
export function HotkeyField({ value, onChange }: HotkeyFieldProps) {
  const [capturing, setCapturing] = useState(false);
  const [preview, setPreview] = useState("");
  const ref = useRef<HTMLButtonElement>(null);
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;

  useEffect(() => {
    if (!capturing) return;
    const stop = () => {
      setCapturing(false);
      setPreview("");
    };
    // While capturing every key press in the window is ours, before any other handler.
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      const step = captureStep(e);
      if (step.kind === "cancel") stop();
      else if (step.kind === "preview") setPreview(step.preview);
      else {
        onChangeRef.current(step.shortcut);
        stop();
        ref.current?.blur();
      }
    };
    const onPointer = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) stop();
    };
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("mousedown", onPointer, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("mousedown", onPointer, true);
    };
  }, [capturing]);

  const shown = capturing ? preview || "Press a key combination…" : hotkeyLabel(value) || "Click to set";

  return (
    <button
      ref={ref}
      type="button"
      aria-label="Record global hotkey"
      aria-pressed={capturing}
      onClick={() => {
        setPreview("");
        setCapturing((c) => !c);
      }}
      className={cx(
        "focus-ring flex h-10 w-full items-center rounded-md border bg-surface-elev-2 px-3 text-left font-mono text-[14px] transition",
        capturing ? "animate-confirm-pulse border-accent-primary text-text-default" : "border-border-default text-text-default hover:border-border-strong",
      )}
    >
      {shown}
    </button>
  );
}
