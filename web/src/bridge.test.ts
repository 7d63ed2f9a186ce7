import { describe, expect, it, vi } from "vitest";
import { BRIDGE_UNAVAILABLE, createWebKitBridge, errorText, onDragDropEvent, setBridge } from "./bridge";
import { commands } from "./commands";
import { installFakeBridge } from "./test/fakeBridge";

function fakeWindow(postMessage?: (m: unknown) => unknown, fetchImpl?: typeof fetch) {
  const win = {
    webkit: postMessage ? { messageHandlers: { vocarra: { postMessage } } } : undefined,
    fetch: fetchImpl ?? vi.fn(),
  } as unknown as Window;
  return win;
}

describe("the WebKit bridge", () => {
  it("posts {cmd, args} and resolves with the reply's value", async () => {
    const post = vi.fn(async () => '{"ok":true,"value":{"ready":true,"port":8178}}');
    const b = createWebKitBridge(fakeWindow(post));
    await expect(b.invoke("server_status", {})).resolves.toEqual({ ready: true, port: 8178 });
    expect(post).toHaveBeenCalledWith({ cmd: "server_status", args: {} });
  });

  it.each([
    ['{"ok":false,"error":"SIGNED_OUT"}', "SIGNED_OUT"],
    ['{"ok":false,"error":"invalid args `id` for command `delete_entry`: missing field"}', "invalid args `id` for command `delete_entry`: missing field"],
    ["not json", "The app sent an unreadable reply."],
    ['{"value":1}', "The app sent an unreadable reply."],
  ])("rejects %s with the bare text", async (reply, text) => {
    const b = createWebKitBridge(fakeWindow(async () => reply));
    await expect(b.invoke("get_history", {})).rejects.toBe(text);
  });

  it("answers null for a command without a result, and refuses without a message handler", async () => {
    await expect(createWebKitBridge(fakeWindow(async () => '{"ok":true,"value":null}')).invoke("clear_history", {})).resolves.toBeNull();
    await expect(createWebKitBridge(fakeWindow()).invoke("auth_status", {})).rejects.toBe(BRIDGE_UNAVAILABLE);
  });

  it("reads audio bytes over the ipc scheme with the JSON arguments as the body", async () => {
    const bytes = new Uint8Array([1, 2, 3]).buffer;
    const fetchImpl = vi.fn(async () => new Response(bytes, { status: 200 }));
    const b = createWebKitBridge(fakeWindow(undefined, fetchImpl as unknown as typeof fetch));
    const got = await b.invokeBytes("read_audio_bytes", { path: "/a b.flac" });
    expect(new Uint8Array(got)).toEqual(new Uint8Array([1, 2, 3]));
    expect(fetchImpl).toHaveBeenCalledWith(
      "ipc://localhost/read_audio_bytes",
      expect.objectContaining({ method: "POST", body: '{"path":"/a b.flac"}' }),
    );
  });

  it("rejects a refused byte read with the body's text", async () => {
    const fetchImpl = vi.fn(async () => new Response("Only files you dropped into the app can be opened", { status: 403 }));
    const b = createWebKitBridge(fakeWindow(undefined, fetchImpl as unknown as typeof fetch));
    await expect(b.invokeBytes("read_audio_bytes", { path: "/etc/passwd" })).rejects.toBe(
      "Only files you dropped into the app can be opened",
    );
  });

  it("reads a large JSON reply over the ipc scheme, and rejects an error or unreadable body with text", async () => {
    const fetchImpl = vi.fn(async (url: string) =>
      url.endsWith("/get_history_page")
        ? new Response('{"entries":[],"total":3}', { status: 200, headers: { "Content-Type": "application/json" } })
        : url.endsWith("/refused")
          ? new Response("SIGNED_OUT", { status: 400 })
          : new Response("{not json", { status: 200 }),
    );
    const b = createWebKitBridge(fakeWindow(undefined, fetchImpl as unknown as typeof fetch));
    await expect(b.invokeJson("get_history_page", { offset: 0, limit: 100 })).resolves.toEqual({ entries: [], total: 3 });
    expect(fetchImpl).toHaveBeenCalledWith(
      "ipc://localhost/get_history_page",
      expect.objectContaining({ method: "POST", body: '{"offset":0,"limit":100}' }),
    );
    await expect(b.invokeJson("refused", {})).rejects.toBe("SIGNED_OUT");
    await expect(b.invokeJson("garbled", {})).rejects.toBe("The app sent an unreadable reply.");
  });

  it("dispatches window.__vocarraEmit to listeners until they unlisten", async () => {
    const win = fakeWindow(async () => "{}");
    const b = createWebKitBridge(win);
    const seen: unknown[] = [];
    const off = await b.listen("auth:changed", (p) => seen.push(p));
    const other = vi.fn();
    await b.listen("hotkey:toggle", other);

    win.__vocarraEmit!("auth:changed", '{"kind":"signed_out"}');
    win.__vocarraEmit!("hotkey:toggle", "");
    win.__vocarraEmit!("auth:changed", "{broken");
    off();
    win.__vocarraEmit!("auth:changed", '{"kind":"checking"}');

    expect(seen).toEqual([{ kind: "signed_out" }]);
    expect(other).toHaveBeenCalledWith(null);
  });
});

describe("command wrappers", () => {
  it.each([
    [() => commands.deleteEntry("e1"), "delete_entry", { id: "e1" }],
    [() => commands.transcribeYoutube("https://youtu.be/x", "auto", "job-1"), "transcribe_youtube", { url: "https://youtu.be/x", language: "auto", jobId: "job-1" }],
    [() => commands.transcribeFileVerbose("/f.mp3", "en", null), "transcribe_file_verbose", { path: "/f.mp3", language: "en", peaks: null }],
    [() => commands.signInWithEmail("a@b.c", "pw"), "sign_in_with_email", { email: "a@b.c", password: "pw" }],
    [() => commands.nativeNotify("T", "B"), "native_notify", { title: "T", body: "B" }],
    [() => commands.deleteModel("ggml-tiny.bin"), "delete_model", { filename: "ggml-tiny.bin" }],
    [() => commands.openInstallInTerminal("whisper_cpp"), "open_install_in_terminal", { target: "whisper_cpp" }],
    [() => commands.getSettings(), "get_settings", {}],
    [() => commands.getHistoryPage(100, 2000), "get_history_page", { offset: 100, limit: 2000 }],
  ])("%#: %s", async (call, cmd, args) => {
    const fake = installFakeBridge();
    await call();
    expect(fake.calls).toEqual([{ cmd, args }]);
  });

  it("covers every command of the native table", () => {
    expect(Object.keys(commands)).toHaveLength(60);
  });

  it("turns rejection values into text", () => {
    expect(errorText("plain")).toBe("plain");
    expect(errorText(new Error("boom"))).toBe("boom");
    expect(errorText(42)).toBe("42");
    setBridge(null);
  });
});

describe("drag-and-drop events", () => {
  it("maps the shell's four events and ends all subscriptions at once", async () => {
    const fake = installFakeBridge();
    const seen: unknown[] = [];
    const off = await onDragDropEvent((e) => seen.push(e));
    fake.emit("drag:enter", { paths: ["/a.wav", 3], position: { x: 1, y: 2 } });
    fake.emit("drag:drop", { paths: ["/a.wav"], position: { x: 5, y: 6 } });
    fake.emit("drag:leave");
    off();
    fake.emit("drag:over", { position: { x: 0, y: 0 } });
    expect(seen).toEqual([
      { type: "enter", paths: ["/a.wav"], position: { x: 1, y: 2 } },
      { type: "drop", paths: ["/a.wav"], position: { x: 5, y: 6 } },
      { type: "leave" },
    ]);
    expect(fake.listeners("drag:enter")).toBe(0);
  });
});
