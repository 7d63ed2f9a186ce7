// The page's only road to the native side. Everything that talks to the shell lives here,
// so tests swap the whole thing for a fake (see test/fakeBridge.ts).
//
// Wire format of the desktop shell:
// - Commands: window.webkit.messageHandlers.vocarra.postMessage({cmd, args}) resolves to a
//   string, '{"ok":true,"value":…}' or '{"ok":false,"error":"…"}'. We resolve with the value
//   or reject with the bare error text. Names beginning "plugin:" travel the same way; the
//   shell routes them to its plug-ins.
// - "read_audio_bytes" answers raw bytes, so it goes over the ipc: scheme instead:
//   POST ipc://localhost/read_audio_bytes with the JSON arguments as the body. A 2xx answer
//   carries the bytes; any other status carries the error text as its body. A command whose
//   JSON reply can be large (a page of the history) travels the same way, its 2xx body being
//   the JSON value: bytes cross to the page as they are, where a message reply would be turned
//   into a script string on the window's own thread first.
// - Events: the shell evaluates window.__vocarraEmit(name, payloadJson), both JSON string
//   literals; payloadJson is the payload's JSON text ("" or "null" when there is none).

export type Unlisten = () => void;
export type EventHandler = (payload: unknown) => void;

export interface Bridge {
  /** Invokes a named command (or a "plugin:…" command); resolves with its JSON result. */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Invokes a command that answers raw bytes ("read_audio_bytes"). */
  invokeBytes(cmd: string, args: Record<string, unknown>): Promise<ArrayBuffer>;
  /** Invokes a command over the byte road and resolves with its JSON result (for large replies). */
  invokeJson(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to a named native event; resolves to the function that ends the subscription. */
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
}

interface ScriptMessageHandler {
  postMessage(message: unknown): Promise<unknown> | unknown;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ScriptMessageHandler | undefined> };
    __vocarraEmit?: (name: string, payloadJson?: string | null) => void;
  }
}

/** Turns a rejection value into the text the page shows, unchanged. */
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

/** Logs a failed load or call the way the page reports them: "<what> failed". */
export function logFailure(what: string, reason: unknown): void {
  console.error(`${what} failed`, errorText(reason));
}

export const BRIDGE_UNAVAILABLE = "The app's native bridge isn't available.";

type Reply = { ok: true; value?: unknown } | { ok: false; error?: unknown };

function decodeReply(raw: unknown): unknown {
  let reply: Reply;
  try {
    reply = (typeof raw === "string" ? JSON.parse(raw) : raw) as Reply;
  } catch {
    throw "The app sent an unreadable reply.";
  }
  if (reply === null || typeof reply !== "object" || typeof reply.ok !== "boolean") {
    throw "The app sent an unreadable reply.";
  }
  if (reply.ok) return reply.value ?? null;
  throw typeof reply.error === "string" ? reply.error : errorText(reply.error);
}

/** Dispatches events to listeners; shared by the real bridge and the fake. */
export class EventHub {
  private readonly listeners = new Map<string, Set<EventHandler>>();

  add(event: string, handler: EventHandler): Unlisten {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    // Wrap so that subscribing the same function twice gives two independent subscriptions.
    const entry: EventHandler = (payload) => handler(payload);
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  }

  emit(event: string, payload: unknown): void {
    const set = this.listeners.get(event);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler(payload);
      } catch (err) {
        console.error(`listener for ${event} threw`, errorText(err));
      }
    }
  }

  count(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }
}

export function createWebKitBridge(win: Window = window): Bridge {
  const hub = new EventHub();
  win.__vocarraEmit = (name: string, payloadJson?: string | null) => {
    let payload: unknown = null;
    if (typeof payloadJson === "string" && payloadJson !== "") {
      try {
        payload = JSON.parse(payloadJson);
      } catch {
        console.error(`event ${name} carried an unreadable payload`);
        return;
      }
    }
    hub.emit(name, payload);
  };

  const handler = () => win.webkit?.messageHandlers?.vocarra;

  // A command over the ipc: scheme; resolves with the 2xx response, rejects with the error text.
  const post = async (cmd: string, args: Record<string, unknown>): Promise<Response> => {
    let response: Response;
    try {
      response = await win.fetch(`ipc://localhost/${cmd}`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(args),
      });
    } catch (err) {
      throw errorText(err);
    }
    if (!response.ok) {
      const text = await response.text().catch(() => "");
      throw text || `${cmd} failed with status ${response.status}`;
    }
    return response;
  };

  return {
    async invoke(cmd, args) {
      const h = handler();
      if (!h) throw BRIDGE_UNAVAILABLE;
      let raw: unknown;
      try {
        raw = await h.postMessage({ cmd, args });
      } catch (err) {
        throw errorText(err);
      }
      return decodeReply(raw);
    },
    async invokeBytes(cmd, args) {
      return (await post(cmd, args)).arrayBuffer();
    },
    async invokeJson(cmd, args) {
      const response = await post(cmd, args);
      try {
        return await response.json();
      } catch {
        throw "The app sent an unreadable reply.";
      }
    },
    async listen(event, fn) {
      return hub.add(event, fn);
    },
  };
}

let current: Bridge | null = null;

/** The bridge in use; the real one is created on first use. */
export function bridge(): Bridge {
  if (!current) current = createWebKitBridge();
  return current;
}

/** Replaces the bridge (tests install a fake; the real one is created lazily otherwise). */
export function setBridge(next: Bridge | null): void {
  current = next;
}

export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().invoke(cmd, args) as Promise<T>;
  } catch (err) {
    return Promise.reject(errorText(err));
  }
}

export function invokeBytes(cmd: string, args: Record<string, unknown> = {}): Promise<ArrayBuffer> {
  try {
    return bridge().invokeBytes(cmd, args);
  } catch (err) {
    return Promise.reject(errorText(err));
  }
}

export function invokeJson<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().invokeJson(cmd, args) as Promise<T>;
  } catch (err) {
    return Promise.reject(errorText(err));
  }
}

export function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  try {
    return bridge().listen(event, handler as EventHandler);
  } catch (err) {
    return Promise.reject(errorText(err));
  }
}

// ---- Plug-ins of the shell -------------------------------------------------------------

export type NotificationPermission = "default" | "granted" | "denied";

export interface NotificationOptions {
  id?: number;
  body?: string;
}

/** The notification plug-in's page object. */
export const notificationPlugin = {
  permissionState(): Promise<NotificationPermission> {
    return invoke<NotificationPermission>("plugin:notification|permission_state");
  },
  isPermissionGranted(): Promise<boolean> {
    return invoke<boolean>("plugin:notification|is_permission_granted");
  },
  requestPermission(): Promise<NotificationPermission> {
    return invoke<NotificationPermission>("plugin:notification|request_permission");
  },
  async show(title: string, options: NotificationOptions = {}): Promise<void> {
    const payload: Record<string, unknown> = { title };
    if (options.body !== undefined) payload.body = options.body;
    if (options.id !== undefined) payload.id = options.id;
    await invoke("plugin:notification|notify", { options: payload });
  },
};

/** The clipboard plug-in's text write: the page's only clipboard access. */
export async function clipboardWriteText(text: string): Promise<void> {
  await invoke("plugin:clipboard-manager|write_text", { text });
}

// ---- The window's drag-and-drop events ----------------------------------------------------

export interface DragPosition {
  x: number;
  y: number;
}

export type DragDropEvent =
  | { type: "enter"; paths: string[]; position: DragPosition }
  | { type: "over"; position: DragPosition }
  | { type: "drop"; paths: string[]; position: DragPosition }
  | { type: "leave" };

/** The shell sends these four events for drags over the window. */
export const DRAG_EVENTS = {
  enter: "drag:enter",
  over: "drag:over",
  drop: "drag:drop",
  leave: "drag:leave",
} as const;

export async function onDragDropEvent(handler: (event: DragDropEvent) => void): Promise<Unlisten> {
  type Raw = { paths?: unknown; position?: Partial<DragPosition> } | null;
  const pos = (raw: Raw): DragPosition => ({
    x: Number(raw?.position?.x ?? 0),
    y: Number(raw?.position?.y ?? 0),
  });
  const paths = (raw: Raw): string[] =>
    Array.isArray(raw?.paths) ? raw.paths.filter((p): p is string => typeof p === "string") : [];
  const offs: Unlisten[] = [];
  const end = () => offs.splice(0).forEach((off) => off());
  try {
    offs.push(await listen<Raw>(DRAG_EVENTS.enter, (r) => handler({ type: "enter", paths: paths(r), position: pos(r) })));
    offs.push(await listen<Raw>(DRAG_EVENTS.over, (r) => handler({ type: "over", position: pos(r) })));
    offs.push(await listen<Raw>(DRAG_EVENTS.drop, (r) => handler({ type: "drop", paths: paths(r), position: pos(r) })));
    offs.push(await listen<Raw>(DRAG_EVENTS.leave, () => handler({ type: "leave" })));
  } catch (err) {
    end();
    throw err;
  }
  return end;
}
