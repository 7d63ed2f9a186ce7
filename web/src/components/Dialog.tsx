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

  useEffect(() => {
    const me = Symbol("dialog");
    stack.push(me);
    setPageScroll(true);
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || stack[stack.length - 1] !== me) return;
      if (stack.length > 1) e.stopPropagation();
      onCloseRef.current();
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      stack.splice(stack.indexOf(me), 1);
      if (stack.length === 0) setPageScroll(false);
    };
  }, []);

  return (
    <div
      className="fixed inset-0 z-50 flex animate-fade-in items-end justify-center bg-black/55 backdrop-blur-sm sm:items-center sm:p-[20px]"
      onClick={(e) => {
        if (e.target === e.currentTarget) onCloseRef.current();
      }}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        className={cx(
          "flex max-h-[calc(100%-20px)] w-full animate-pop-dialog flex-col rounded-t-xl border border-border-default bg-surface-elev shadow-md sm:max-h-full sm:rounded-xl",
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
