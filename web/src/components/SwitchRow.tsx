import { useId } from "react";
import { cx } from "./cx";

export interface SwitchRowProps {
  label: string;
  description?: string;
  checked: boolean;
  onChange(next: boolean): void;
  disabled?: boolean;
}

/** A label and description with a switch; a click anywhere on the row flips it. */
export function SwitchRow({ label, description, checked, onChange, disabled }: SwitchRowProps) {
  const labelId = useId();
  const descId = useId();
  return (
    <div
      className={cx("flex cursor-pointer items-center justify-between gap-4", disabled && "pointer-events-none opacity-50")}
      onClick={() => onChange(!checked)}
    >
      <div className="min-w-0">
        <div id={labelId} className="text-sm text-text-default">
          {label}
        </div>
        {description && (
          <div id={descId} className="text-[11px] text-text-muted">
            {description}
          </div>
        )}
      </div>
      <button
        type="button"
        role="switch"
        aria-checked={checked}
        aria-labelledby={labelId}
        aria-describedby={description ? descId : undefined}
        disabled={disabled}
        className={cx(
          "focus-ring relative h-[22px] w-[38px] shrink-0 rounded-full border transition",
          checked ? "border-accent-primary bg-accent-primary" : "border-border-strong bg-surface-elev-2",
        )}
      >
        <span
          aria-hidden="true"
          className={cx(
            "absolute top-[2px] size-4 rounded-full bg-white shadow-sm transition-[left]",
            checked ? "left-[18px]" : "left-[2px]",
          )}
        />
      </button>
    </div>
  );
}
