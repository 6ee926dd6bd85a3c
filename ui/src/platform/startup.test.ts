import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { afterFirstPaint, runPutOffWork } from './startup';

// The browser's frame callbacks and background tasks, run by hand: a task whose signal was
// aborted before its turn never runs and rejects, as the browser's scheduler does. Timers are
// the fake clock's.
function fakeBrowser({ withScheduler = true } = {}) {
  const frames: (() => void)[] = [];
  const tasks: { work: () => void; signal: AbortSignal; priority: string; done: (error?: unknown) => void }[] = [];
  vi.stubGlobal('requestAnimationFrame', (callback: () => void) => frames.push(callback));
  vi.stubGlobal('cancelAnimationFrame', (id: number) => {
    frames[id - 1] = () => undefined;
  });
  if (withScheduler)
    vi.stubGlobal('scheduler', {
      postTask: (work: () => void, options: { priority: string; signal: AbortSignal }) =>
        new Promise<void>((resolve, reject) => tasks.push({ work, signal: options.signal, priority: options.priority, done: (error) => (error ? reject(error) : resolve()) })),
    });
  return {
    tasks,
    frame: () => frames.splice(0).forEach((callback) => callback()),
    runTasks: () => {
      for (const task of tasks.splice(0)) {
        if (task.signal.aborted) task.done(new DOMException('aborted', 'AbortError'));
        else {
          task.work();
          task.done();
        }
      }
    },
  };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('afterFirstPaint', () => {
  it('runs the work after the next frame, as a background task, once', () => {
    const browser = fakeBrowser();
    const work = vi.fn();
    afterFirstPaint(work);
    browser.runTasks();
    vi.runAllTimers();
    expect(work).not.toHaveBeenCalled();
    browser.frame();
    expect(browser.tasks.map((task) => task.priority)).toEqual(['background']);
    browser.runTasks();
    expect(work).toHaveBeenCalledOnce();
    vi.runAllTimers();
    expect(work).toHaveBeenCalledOnce();
  });

  it('runs the work at the limit when the page never leaves the background task a turn', () => {
    const browser = fakeBrowser();
    const work = vi.fn();
    afterFirstPaint(work);
    browser.frame();
    vi.advanceTimersByTime(999);
    expect(work).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(work).toHaveBeenCalledOnce();
    browser.runTasks();
    expect(work).toHaveBeenCalledOnce();
  });

  it('runs the work in a timer after the frame where the browser has no background tasks', () => {
    const browser = fakeBrowser({ withScheduler: false });
    const work = vi.fn();
    afterFirstPaint(work);
    vi.runAllTimers();
    expect(work).not.toHaveBeenCalled();
    browser.frame();
    vi.advanceTimersByTime(0);
    expect(work).toHaveBeenCalledOnce();
    vi.runAllTimers();
    expect(work).toHaveBeenCalledOnce();
  });

  it('asked for once the first screen has painted, runs the work in a timer after the next frame, not behind the page', () => {
    const browser = fakeBrowser();
    vi.spyOn(performance, 'getEntriesByType').mockReturnValue([{ name: 'first-contentful-paint' } as PerformanceEntry]);
    const work = vi.fn();
    afterFirstPaint(work);
    browser.frame();
    expect(browser.tasks).toEqual([]);
    vi.advanceTimersByTime(0);
    expect(work).toHaveBeenCalledOnce();
  });

  it.each([
    ['before the frame', (browser: ReturnType<typeof fakeBrowser>, cancel: () => void) => (cancel(), browser.frame())],
    ['after the frame, before its task', (browser: ReturnType<typeof fakeBrowser>, cancel: () => void) => (browser.frame(), cancel())],
  ])('never runs the work when cancelled %s, not even at the limit or when asked for', async (_when, order) => {
    const browser = fakeBrowser();
    const work = vi.fn();
    const unhandled = vi.fn();
    process.on('unhandledRejection', unhandled);
    try {
      order(browser, afterFirstPaint(work));
      browser.runTasks();
      vi.runAllTimers();
      runPutOffWork();
      vi.useRealTimers();
      await new Promise((done) => setTimeout(done, 0));
      expect(work).not.toHaveBeenCalled();
      expect(unhandled).not.toHaveBeenCalled();
    } finally {
      process.off('unhandledRejection', unhandled);
    }
  });
});

describe('the user acting first', () => {
  it.each(['keydown', 'pointerdown'])('a %s before the background task runs what waits at once, and only once', (type) => {
    const browser = fakeBrowser();
    const page = new EventTarget();
    vi.stubGlobal('window', page);
    const first = vi.fn();
    const second = vi.fn();
    afterFirstPaint(first);
    afterFirstPaint(second);
    browser.frame();
    page.dispatchEvent(new Event(type));
    expect(first).toHaveBeenCalledOnce();
    expect(second).toHaveBeenCalledOnce();
    // Nothing waits any more: later input, the task and the limit run nothing again.
    page.dispatchEvent(new Event(type));
    browser.runTasks();
    vi.runAllTimers();
    expect(first).toHaveBeenCalledOnce();
    expect(second).toHaveBeenCalledOnce();
  });
});

describe('runPutOffWork', () => {
  it.each([
    ['before the first frame', () => undefined],
    ['after the frame, before the background task', (browser: ReturnType<typeof fakeBrowser>) => browser.frame()],
  ])('runs what is still waiting at once, %s, and none of it again', (_when, before) => {
    const browser = fakeBrowser();
    const first = vi.fn();
    const second = vi.fn();
    afterFirstPaint(first);
    afterFirstPaint(second);
    before(browser);
    runPutOffWork();
    expect(first).toHaveBeenCalledOnce();
    expect(second).toHaveBeenCalledOnce();
    browser.frame();
    browser.runTasks();
    vi.runAllTimers();
    runPutOffWork();
    expect(first).toHaveBeenCalledOnce();
    expect(second).toHaveBeenCalledOnce();
  });
});
