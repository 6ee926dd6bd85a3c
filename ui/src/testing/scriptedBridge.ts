// A stand-in for the back end in store tests: each command answers what the test scripted
// (a value, a failure, or a function of the arguments), every call is recorded, and events
// are delivered to the registered listeners on demand. Commands are named as the back end
// names them, so a test cannot script a command that does not exist.
import type { CommandName } from '../platform/bridge';
import type { BridgeDeps } from '../platform/bridgeDeps';
import type { NewToast } from '../platform/notices';

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export class CommandFailure extends Error {}

export interface Call {
  command: CommandName;
  args: Record<string, unknown>;
}

export class ScriptedBridge {
  readonly calls: Call[] = [];
  /** What the stores built over `deps()` showed as toasts, in order. */
  readonly toasts: NewToast[] = [];
  private readonly answers = new Map<CommandName, Answer[]>();
  private readonly fallback = new Map<CommandName, Answer>();
  private readonly handlers = new Map<string, Set<(payload: unknown) => void>>();

  /** Answers every call of `command` (until replaced). */
  on(command: CommandName, answer: (args: Record<string, unknown>) => unknown): this;
  on(command: CommandName, answer: unknown): this;
  on(command: CommandName, answer: Answer): this {
    this.fallback.set(command, answer);
    return this;
  }

  /** Answers the next call of `command` once, before any standing answer. */
  once(command: CommandName, answer: (args: Record<string, unknown>) => unknown): this;
  once(command: CommandName, answer: unknown): this;
  once(command: CommandName, answer: Answer): this {
    const queue = this.answers.get(command) ?? [];
    queue.push(answer);
    this.answers.set(command, queue);
    return this;
  }

  /** A failure the command rejects with. */
  static fail(message: string): () => never {
    return () => {
      throw new CommandFailure(message);
    };
  }

  invoke = async <T = unknown>(command: CommandName, args: Record<string, unknown> = {}): Promise<T> => {
    this.calls.push({ command, args });
    const queue = this.answers.get(command);
    const answer = queue && queue.length > 0 ? queue.shift() : this.fallback.has(command) ? this.fallback.get(command) : undefined;
    if (answer === undefined && !this.fallback.has(command)) throw new CommandFailure(`${command} is not available yet.`);
    const value = typeof answer === 'function' ? await (answer as (a: Record<string, unknown>) => unknown)(args) : answer;
    return value as T;
  };

  listen = (event: string, handler: (payload: unknown) => void): (() => void) => {
    const set = this.handlers.get(event) ?? new Set();
    set.add(handler);
    this.handlers.set(event, set);
    return () => set.delete(handler);
  };

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.handlers.get(event) ?? [])]) handler(payload);
  }

  callsOf(command: CommandName): Record<string, unknown>[] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }

  /** The bridge as a store sees it: this stand-in, inside the desktop shell, toasts kept in `toasts`. */
  deps(): BridgeDeps {
    return {
      invoke: this.invoke,
      listen: this.listen,
      inShell: () => true,
      toast: (toast) => this.toasts.push(toast),
      isUnbuilt: (command) => !this.fallback.has(command) && !(this.answers.get(command)?.length ?? 0),
    };
  }
}

/** Lets pending promise callbacks run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
