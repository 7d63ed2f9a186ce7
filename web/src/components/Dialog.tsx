import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { cx } from "./cx";

export interface DialogProps {
  open: boolean;
  onClose(): void;
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  /** A wider panel, e.g. "max-w-[520px]". */
  maxWidthClass?: string;
}

// Open dialogs, oldest first. Escape belongs to the newest one; a dialog opened over another
// keeps its Escape to itself so the one below (and the page's own keys) stay as they are.
const stack: symbol[] = [];

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.hasAttribute("inert"));
}

function setPageScroll(locked: boolean) {
  document.body.classList.toggle("overflow-hidden", locked);
}

export function Dialog(props: DialogProps) {
  if (!props.open) return null;
  return createPortal(<DialogPanel {...props} />, document.body);
}

function DialogPanel({ onClose, title, description, children, footer, maxWidthClass }: DialogProps) {
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  // The title names the dialog; one opened over another gets its own id so each keeps its name.
  const uid = useId();
  const [titleId] = useState(() => (stack.length === 0 ? "modal-title" : `modal-title-${uid.replace(/:/g, "")}`));

  const panel = useRef<HTMLDivElement | null>(null);
  // Taken while rendering, before a control of the dialog takes the focus on mounting.
  const [returnTo] = useState(() => (document.activeElement instanceof HTMLElement ? document.activeElement : null));

  useEffect(() => {
    const me = Symbol("dialog");
    stack.push(me);
    setPageScroll(true);
    // Focus moves into the dialog (to the control that asked for it, else the panel itself), stays in it
    // while Tab goes round, and goes back to where it was when the dialog closes.
    const box = panel.current;
    if (box && !box.contains(document.activeElement)) box.focus();
    const onKey = (e: KeyboardEvent) => {
      if (stack[stack.length - 1] !== me) return;
      if (e.key === "Tab" && box) {
        const items = focusables(box);
        if (items.length === 0) {
          e.preventDefault();
          box.focus();
          return;
        }
        const first = items[0];
        const last = items[items.length - 1];
        const inside = box.contains(document.activeElement);
        if (e.shiftKey && (!inside || document.activeElement === first || document.activeElement === box)) {
          e.preventDefault();
          last.focus();
        } else if (!e.shiftKey && (!inside || document.activeElement === last)) {
          e.preventDefault();
          first.focus();
        }
        return;
      }
      if (e.key !== "Escape") return;
      if (stack.length > 1) e.stopPropagation();
      onCloseRef.current();
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      stack.splice(stack.indexOf(me), 1);
      if (stack.length === 0) setPageScroll(false);
      if (returnTo && returnTo.isConnected && returnTo !== document.body) returnTo.focus();
    };
  }, [returnTo]);

  return (
    <div
      className="fixed inset-0 z-50 flex animate-fade-in items-end justify-center bg-black/55 backdrop-blur-sm sm:items-center sm:p-[20px]"
      onClick={(e) => {
        if (e.target === e.currentTarget) onCloseRef.current();
      }}
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        className={cx(
          "outline-none flex max-h-[calc(100%-20px)] w-full animate-pop-dialog flex-col rounded-t-xl border border-border-default bg-surface-elev shadow-md sm:max-h-full sm:rounded-xl",
          maxWidthClass ?? "max-w-[420px]",
        )}
      >
        <div className="flex items-start gap-3 px-5 pt-5 pb-3">
          <div className="min-w-0 flex-1">
            <h2 id={titleId} className="font-display text-[17px] font-semibold text-text-default">
              {title}
            </h2>
            {description != null && <p className="mt-1 text-xs text-text-muted">{description}</p>}
          </div>
          <button
            type="button"
            aria-label="Close"
            onClick={() => onCloseRef.current()}
            className="focus-ring flex size-7 shrink-0 items-center justify-center rounded-full text-text-muted transition hover:bg-white/10 hover:text-text-default"
          >
            <span aria-hidden="true" className="text-lg leading-none">
              ×
            </span>
          </button>
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto px-5 pb-5">{children}</div>
        {footer != null && <div className="border-t border-border-default px-5 py-3">{footer}</div>}
      </div>
    </div>
  );
}
