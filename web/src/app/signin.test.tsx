import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { useAccountStore } from "../stores/accountStore";
import { useDictationStore } from "../stores/dictationStore";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import type { AuthStatus } from "../types";
import { AccountGate } from "./AccountGate";
import { SignInScreen } from "./SignInScreen";

const signedIn: AuthStatus = { kind: "signed_in", email: "ana@example.com", local_transcription: true };

// The signed-in view's start-up calls need answers that look like the native side's.
function signedInBridge(): FakeBridge {
  return installFakeBridge()
    .on("get_settings", {
      settings: { model_path: "", language: "en", threads: 4, prompt: null, auto_copy: true, notify_on_done: true, hotkey: "Ctrl+Alt+Space", input_device: null, cloud_provider: "none", floating_recorder: true },
      has_cloud_api_key: false,
      settings_requires_restart: false,
      engine_start_error: null,
    })
    .on("server_status", { ready: false, port: 0 })
    .on("mic_status", { granted: true, checked: true })
    .on("storage_status", { kind: "encrypted" })
    .on("get_setup_status", { ready: true });
}

describe("AccountGate", () => {
  it("subscribes to auth:changed before it asks auth_status", async () => {
    const fake = signedInBridge();
    const answer = fake.defer<AuthStatus>("auth_status");
    render(<AccountGate />);
    await waitFor(() => expect(fake.count("auth_status")).toBe(1));
    expect(fake.listenOrder[0]).toBe("auth:changed");
    expect(fake.listeners("auth:changed")).toBe(1);
    expect(screen.getByRole("status", { name: "Checking your session" })).toBeInTheDocument();

    await act(async () => answer.resolve({ kind: "signed_out" }));
    expect(screen.getByRole("button", { name: /Continue with Google/ })).toBeInTheDocument();
  });

  it("still asks when the subscription fails, and logs it", async () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    const fake = installFakeBridge().on("auth_status", { kind: "signed_out" });
    fake.failingListens.add("auth:changed");
    render(<AccountGate />);
    await waitFor(() => expect(fake.count("auth_status")).toBe(1));
    expect(err).toHaveBeenCalledWith("auth listener failed", expect.anything());
  });

  it("mounts the signed-in view once when the event and the reply both say signed_in, and leaves it on sign-out", async () => {
    const fake = signedInBridge();
    const answer = fake.defer<AuthStatus>("auth_status");
    const reset = vi.fn();
    useDictationStore.setState({ resetSession: reset });
    render(<AccountGate />);
    await waitFor(() => expect(fake.count("auth_status")).toBe(1));

    await act(async () => fake.emit("auth:changed", signedIn));
    await act(async () => answer.resolve(signedIn));
    expect(screen.getByRole("tablist", { name: "Main sections" })).toBeInTheDocument();
    expect(fake.count("keep_interrupted_recording")).toBe(1);
    expect(reset).toHaveBeenCalledTimes(1);

    await act(async () => fake.emit("auth:changed", { kind: "offline" }));
    expect(screen.queryByRole("tablist")).not.toBeInTheDocument();
    expect(screen.getByText(/Connect to the internet to keep dictating/)).toBeInTheDocument();
    expect(fake.listeners("hotkey:toggle")).toBe(0);
    expect(reset).toHaveBeenCalledTimes(2);

    await act(async () => fake.emit("auth:changed", signedIn));
    expect(fake.count("keep_interrupted_recording")).toBe(2);
  });

  it("offers the buttons with the error when auth_status fails at start", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    installFakeBridge().fail("auth_status", "state unavailable");
    render(<AccountGate />);
    expect(await screen.findByRole("alert")).toHaveTextContent("Couldn't sign in");
    expect(screen.getByRole("alert")).toHaveTextContent("state unavailable");
    expect(screen.getByRole("button", { name: /Continue with Apple/ })).toBeInTheDocument();
    expect(useAccountStore.getState().status.kind).toBe("checking");
  });
});

describe("SignInScreen", () => {
  const ready = () => useAccountStore.setState({ status: { kind: "signed_out" } });

  it("shows the browser step while signing in and returns to the buttons when cancelled", async () => {
    ready();
    const fake = installFakeBridge();
    const pending = fake.defer("sign_in");
    fake.on("cancel_sign_in", () => pending.reject("SIGN_IN_CANCELLED"));
    render(<SignInScreen />);

    await userEvent.click(screen.getByRole("button", { name: /Continue with Google/ }));
    expect(screen.getByText("Finish signing in with Google in your browser.")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: /Continue with/ })).not.toBeInTheDocument();

    await userEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(await screen.findByRole("button", { name: /Continue with Google/ })).toBeInTheDocument();
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
    expect(screen.getByText("Sign in to start dictating.")).toBeInTheDocument();
  });

  it("shows a sign-in failure under Couldn't sign in; switching to the e-mail form clears it", async () => {
    ready();
    installFakeBridge().fail("sign_in", "Sign-in timed out. Try again.");
    render(<SignInScreen />);
    await userEvent.click(screen.getByRole("button", { name: /Continue with Apple/ }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Sign-in timed out. Try again.");

    await userEvent.click(screen.getByRole("button", { name: "Sign in with email" }));
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
    expect(screen.getByRole("textbox", { name: "Email" })).toHaveFocus();
  });

  it("keeps the e-mail, empties the password and re-enables the form after a failed e-mail sign-in", async () => {
    ready();
    const fake = installFakeBridge();
    const pending = fake.defer("sign_in_with_email");
    render(<SignInScreen />);
    await userEvent.click(screen.getByRole("button", { name: "Sign in with email" }));

    const email = screen.getByRole("textbox", { name: "Email" });
    const password = screen.getByLabelText("Password");
    await userEvent.type(email, "ana@example.com");
    await userEvent.type(password, "secret{Enter}");
    expect(screen.getByRole("button", { name: /Signing in…/ })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Use Google or Apple instead" })).toBeDisabled();
    // A second Enter while the request runs starts nothing.
    await userEvent.type(password, "{Enter}");
    expect(fake.callsOf("sign_in_with_email")).toEqual([
      { cmd: "sign_in_with_email", args: { email: "ana@example.com", password: "secret" } },
    ]);

    await act(async () => pending.reject("Invalid login credentials"));
    expect(screen.getByRole("alert")).toHaveTextContent("Invalid login credentials");
    expect(email).toHaveValue("ana@example.com");
    expect(password).toHaveValue("");
    expect(screen.getByRole("button", { name: "Sign in" })).toBeEnabled();
    expect(screen.getByRole("button", { name: "Use Google or Apple instead" })).toBeEnabled();
  });

  it("does not submit an invalid form and limits what can be typed", async () => {
    ready();
    const fake = installFakeBridge();
    render(<SignInScreen />);
    await userEvent.click(screen.getByRole("button", { name: "Sign in with email" }));
    await userEvent.type(screen.getByRole("textbox", { name: "Email" }), "not-an-address");
    await userEvent.type(screen.getByLabelText("Password"), "pw{Enter}");
    expect(fake.count("sign_in_with_email")).toBe(0);

    expect(screen.getByRole("textbox", { name: "Email" })).toHaveAttribute("maxLength", "254");
    expect(screen.getByLabelText("Password")).toHaveAttribute("maxLength", "256");
  });

  it("uses the offline subtitle while offline and the provider wording while a sign-in runs", () => {
    useAccountStore.setState({ status: { kind: "offline" } });
    const { rerender } = render(<SignInScreen />);
    expect(screen.getByText(/Your sign-in hasn't been confirmed in the last 24 hours\./)).toBeInTheDocument();
    act(() => useAccountStore.setState({ signingIn: "apple" }));
    rerender(<SignInScreen />);
    expect(screen.getByText("Finish signing in with Apple in your browser.")).toBeInTheDocument();
  });
});
