import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { Button } from "./Button";
import { ConfirmButton } from "./ConfirmButton";
import { Dialog } from "./Dialog";

describe("ConfirmButton", () => {
  it("arms for 4 s, confirms on the second click, and reverts on time-out or blur", () => {
    vi.useFakeTimers();
    const onConfirm = vi.fn();
    render(<ConfirmButton label="Delete" onConfirm={onConfirm} />);
    const button = screen.getByRole("button");

    fireEvent.click(button);
    expect(button).toHaveAccessibleName("Confirm? — click again to confirm");
    act(() => vi.advanceTimersByTime(3999));
    expect(button).toHaveTextContent("Confirm?");
    act(() => vi.advanceTimersByTime(1));
    expect(button).toHaveAccessibleName("Delete");

    fireEvent.click(button);
    fireEvent.blur(button);
    expect(button).toHaveTextContent("Delete");
    expect(onConfirm).not.toHaveBeenCalled();

    fireEvent.click(button);
    fireEvent.click(button);
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(button).toHaveTextContent("Delete");
    vi.useRealTimers();
  });
});

describe("Dialog", () => {
  it("closes on Escape and on the overlay, not on a click inside, and locks the page's scroll", () => {
    const onClose = vi.fn();
    const { unmount } = render(
      <Dialog open onClose={onClose} title="Settings" description="d">
        <p>body</p>
      </Dialog>,
    );
    const dialog = screen.getByRole("dialog", { name: "Settings" });
    expect(document.body).toHaveClass("overflow-hidden");
    fireEvent.click(screen.getByText("body"));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(dialog.parentElement!);
    fireEvent.keyDown(document.body, { key: "Escape" });
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(onClose).toHaveBeenCalledTimes(3);
    unmount();
    expect(document.body).not.toHaveClass("overflow-hidden");
  });

  it("gives Escape only to the newest of two open dialogs", () => {
    const outer = vi.fn();
    const inner = vi.fn();
    render(<Dialog open onClose={outer} title="Settings" />);
    render(<Dialog open onClose={inner} title="Delete your account?" />);
    expect(screen.getByRole("dialog", { name: "Delete your account?" })).toBeInTheDocument();
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(inner).toHaveBeenCalledTimes(1);
    expect(outer).not.toHaveBeenCalled();
  });
});

describe("Button", () => {
  it.each<[{ loading?: boolean; disabled?: boolean }, boolean]>([
    [{ loading: true }, true],
    [{ loading: true, disabled: false }, false],
    [{ disabled: true }, true],
    [{}, false],
  ])("%o is disabled: %s", (props, disabled) => {
    render(<Button {...props} rightIcon={<span>→</span>}>Save</Button>);
    const button = screen.getByRole("button") as HTMLButtonElement;
    expect(button.disabled).toBe(disabled);
    expect(button.getAttribute("aria-busy")).toBe(props.loading ? "true" : null);
    expect(button.textContent).toBe(props.loading ? "Save" : "Save→");
  });
});
