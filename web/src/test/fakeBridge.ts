// A stand-in for the native side: commands answer from a table of handlers, every call is
// recorded, and tests emit events by hand.
import { EventHub, setBridge, type Bridge, type EventHandler, type Unlisten } from "../bridge";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export class FakeBridge implements Bridge {
  readonly calls: Call[] = [];
  readonly hub = new EventHub();
  private readonly handlers = new Map<string, Handler>();
  /** Event names whose subscription fails. */
  readonly failingListens = new Set<string>();
  /** Order in which subscriptions were asked for. */
  readonly listenOrder: string[] = [];

  /** Answers `cmd` with a value, or with whatever the function returns or throws. */
  on(cmd: string, answer: unknown): this {
    this.handlers.set(cmd, typeof answer === "function" ? (answer as Handler) : () => answer);
    return this;
  }

  /** Answers get_history_page with the pages of `list` (newest first), as the native side cuts them. */
  history(list: readonly unknown[]): this {
    return this.on("get_history_page", (args: Record<string, unknown>) => {
      const offset = Number(args.offset);
      return { entries: list.slice(offset, offset + Number(args.limit)), total: list.length };
    });
  }

  /** Makes `cmd` reject with `text`. */
  fail(cmd: string, text: string): this {
    this.handlers.set(cmd, () => {
      throw text;
    });
    return this;
  }

  /** Makes `cmd` hang until the returned resolver is called. */
  defer<T = unknown>(cmd: string): { resolve: (v: T) => void; reject: (e: unknown) => void } {
    let resolve!: (v: T) => void;
    let reject!: (e: unknown) => void;
    this.handlers.set(cmd, () => new Promise<T>((res, rej) => ((resolve = res), (reject = rej))));
    return {
      resolve: (v) => resolve(v),
      reject: (e) => reject(e),
    };
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  count(cmd: string): number {
    return this.callsOf(cmd).length;
  }

  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const handler = this.handlers.get(cmd);
    return handler ? await handler(args) : null;
  }

  async invokeBytes(cmd: string, args: Record<string, unknown>): Promise<ArrayBuffer> {
    const value = await this.invoke(cmd, args);
    return value instanceof ArrayBuffer ? value : new ArrayBuffer(0);
  }

  invokeJson(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    return this.invoke(cmd, args);
  }

  async listen(event: string, handler: EventHandler): Promise<Unlisten> {
    this.listenOrder.push(event);
    if (this.failingListens.has(event)) throw `listen ${event} refused`;
    return this.hub.add(event, handler);
  }

  emit(event: string, payload: unknown = null): void {
    this.hub.emit(event, payload);
  }

  listeners(event: string): number {
    return this.hub.count(event);
  }
}

export function installFakeBridge(): FakeBridge {
  const fake = new FakeBridge();
  setBridge(fake);
  return fake;
}
