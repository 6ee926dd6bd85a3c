// A stand-in for the back end in store tests: each command answers what the test scripted
// (a value, a failure, or a function of the arguments), every call is recorded, and events
// are delivered to the registered listeners on demand.
export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export class CommandFailure extends Error {}

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

export class ScriptedBridge {
  readonly calls: Call[] = [];
  private readonly answers = new Map<string, Answer[]>();
  private readonly fallback = new Map<string, Answer>();
  private readonly handlers = new Map<string, Set<(payload: unknown) => void>>();

  /** Answers every call of `command` (until replaced). */
  on(command: string, answer: (args: Record<string, unknown>) => unknown): this;
  on(command: string, answer: unknown): this;
  on(command: string, answer: Answer): this {
    this.fallback.set(command, answer);
    return this;
  }

  /** Answers the next call of `command` once, before any standing answer. */
  once(command: string, answer: (args: Record<string, unknown>) => unknown): this;
  once(command: string, answer: unknown): this;
  once(command: string, answer: Answer): this {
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

  invoke = async <T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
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

  callsOf(command: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }
}

/** Lets pending promise callbacks run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
