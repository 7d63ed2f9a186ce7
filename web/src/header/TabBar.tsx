import { useRef, type KeyboardEvent } from "react";
import { cx } from "../components";

export interface TabItem<T extends string> {
  value: T;
  label: string;
  badge?: number;
}

export interface TabBarProps<T extends string> {
  tabs: ReadonlyArray<TabItem<T>>;
  value: T;
  onChange(value: T): void;
  ariaLabel: string;
}

/** A pill-shaped strip of tabs; only the active one is in the focus order. The arrow keys, Home and End
 *  move to the next, previous, first and last tab and select it, so every tab is reachable by keyboard. */
export function TabBar<T extends string>({ tabs, value, onChange, ariaLabel }: TabBarProps<T>) {
  const list = useRef<HTMLDivElement | null>(null);
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const at = tabs.findIndex((t) => t.value === value);
    let next: number;
    if (e.key === "ArrowRight") next = (at + 1) % tabs.length;
    else if (e.key === "ArrowLeft") next = (at - 1 + tabs.length) % tabs.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = tabs.length - 1;
    else return;
    e.preventDefault();
    onChange(tabs[next].value);
    list.current?.querySelectorAll<HTMLElement>('[role="tab"]')[next]?.focus();
  };
  return (
    <div
      ref={list}
      role="tablist"
      aria-label={ariaLabel}
      onKeyDown={onKeyDown}
      className="glass inline-flex items-center gap-1 rounded-full p-[4px]"
    >
      {tabs.map((tab) => {
        const active = tab.value === value;
        return (
          <button
            key={tab.value}
            type="button"
            role="tab"
            aria-selected={active}
            tabIndex={active ? 0 : -1}
            onClick={() => onChange(tab.value)}
            className={cx(
              "focus-ring inline-flex h-7 items-center gap-1.5 rounded-full px-3 text-xs font-semibold whitespace-nowrap transition",
              active ? "btn-glossy text-white" : "text-text-muted hover:text-text-default",
            )}
          >
            {tab.label}
            {tab.badge !== undefined && tab.badge > 0 && (
              <span
                aria-hidden="true"
                className={cx(
                  "inline-flex h-[16px] min-w-[18px] items-center justify-center rounded-full px-1 font-mono text-[10px]",
                  active ? "bg-white/25 text-white" : "bg-white/10 text-text-muted",
                )}
              >
                {tab.badge}
              </span>
            )}
          </button>
        );
      })}
    </div>
  );
}
