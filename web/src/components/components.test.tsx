import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { TabBar } from "../header/TabBar";
import { Button } from "./Button";
import { ConfirmButton } from "./ConfirmButton";
import { Dialog } from "./Dialog";
import { Select } from "./Select";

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

describe("Select", () => {
  it("draws its own dark field with a chevron instead of the engine's widget", () => {
    render(
      <Select aria-label="Language" value="de" onChange={() => {}}>
        <option value="en">English</option>
        <option value="de">German</option>
      </Select>,
    );
    const select = screen.getByRole("combobox", { name: "Language" });
    expect(select.className.split(" ")).toEqual(expect.arrayContaining(["appearance-none", "bg-surface-elev-2", "text-text-default"]));
    expect(select.parentElement!.querySelector("svg")).not.toBeNull();
    expect((select as HTMLSelectElement).selectedOptions[0].text).toBe("German");
  });
});

describe("Dialog focus", () => {
  function Page({ open, onClose }: { open: boolean; onClose(): void }) {
    return (
      <>
        <button type="button">Opener</button>
        <Dialog open={open} onClose={onClose} title="Title" footer={<button type="button">Last</button>}>
          <input aria-label="First field" />
        </Dialog>
      </>
    );
  }

  it("takes the focus, keeps it while Tab goes round, and gives it back on close", () => {
    const { rerender } = render(<Page open={false} onClose={() => {}} />);
    const opener = screen.getByRole("button", { name: "Opener" });
    opener.focus();
    rerender(<Page open onClose={() => {}} />);
    const dialog = screen.getByRole("dialog");
    expect(dialog).toContainElement(document.activeElement as HTMLElement);

    const close = screen.getByRole("button", { name: "Close" });
    const last = screen.getByRole("button", { name: "Last" });
    last.focus();
    fireEvent.keyDown(document, { key: "Tab" });
    expect(close).toHaveFocus();
    fireEvent.keyDown(document, { key: "Tab", shiftKey: true });
    expect(last).toHaveFocus();
    // Focus that got out (a click on the page behind) is brought back on the next Tab.
    opener.focus();
    fireEvent.keyDown(document, { key: "Tab" });
    expect(close).toHaveFocus();

    rerender(<Page open={false} onClose={() => {}} />);
    expect(opener).toHaveFocus();
  });

  it("leaves a control that asked for the focus with it", () => {
    render(
      <Dialog open onClose={() => {}} title="T" footer={<button type="button" autoFocus>Cancel</button>}>
        x
      </Dialog>,
    );
    expect(screen.getByRole("button", { name: "Cancel" })).toHaveFocus();
  });
});

describe("TabBar", () => {
  function Tabs() {
    const [value, setValue] = useState("a");
    return (
      <TabBar
        ariaLabel="Sections"
        value={value}
        onChange={setValue}
        tabs={[
          { value: "a", label: "Alpha" },
          { value: "b", label: "Beta" },
          { value: "c", label: "Gamma" },
        ]}
      />
    );
  }

  it.each([
    ["ArrowRight", "Beta"],
    ["ArrowLeft", "Gamma"],
    ["End", "Gamma"],
    ["Home", "Alpha"],
  ])("%s selects and focuses %s; only the selected tab is a focus stop", (key, expected) => {
    render(<Tabs />);
    const first = screen.getByRole("tab", { name: "Alpha" });
    first.focus();
    fireEvent.keyDown(first, { key });
    const tab = screen.getByRole("tab", { name: expected });
    expect(tab).toHaveAttribute("aria-selected", "true");
    expect(tab).toHaveFocus();
    expect(screen.getAllByRole("tab").filter((t) => t.tabIndex === 0)).toEqual([tab]);
  });
});
