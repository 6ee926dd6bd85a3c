import { afterEach, describe, expect, it, vi } from 'vitest';
import { afterFirstPaint } from './startup';

// The browser's frame callbacks and background tasks, run by hand: a task whose signal was
// aborted before its turn never runs and rejects, as the browser's scheduler does.
function fakeBrowser() {
  const frames: (() => void)[] = [];
  const tasks: { work: () => void; signal: AbortSignal; priority: string; done: (error?: unknown) => void }[] = [];
  vi.stubGlobal('requestAnimationFrame', (callback: () => void) => frames.push(callback));
  vi.stubGlobal('cancelAnimationFrame', (id: number) => {
    frames[id - 1] = () => undefined;
  });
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

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('afterFirstPaint', () => {
  it('runs the work after the next frame, as a background task', () => {
    const browser = fakeBrowser();
    const work = vi.fn();
    afterFirstPaint(work);
    browser.runTasks();
    expect(work).not.toHaveBeenCalled();
    browser.frame();
    expect(browser.tasks.map((task) => task.priority)).toEqual(['background']);
    browser.runTasks();
    expect(work).toHaveBeenCalledOnce();
  });

  it.each([
    ['before the frame', (browser: ReturnType<typeof fakeBrowser>, cancel: () => void) => (cancel(), browser.frame())],
    ['after the frame, before its task', (browser: ReturnType<typeof fakeBrowser>, cancel: () => void) => (browser.frame(), cancel())],
  ])('never runs the work when cancelled %s', async (_when, order) => {
    const browser = fakeBrowser();
    const work = vi.fn();
    const unhandled = vi.fn();
    process.on('unhandledRejection', unhandled);
    try {
      order(browser, afterFirstPaint(work));
      browser.runTasks();
      await new Promise((done) => setTimeout(done, 0));
      expect(work).not.toHaveBeenCalled();
      expect(unhandled).not.toHaveBeenCalled();
    } finally {
      process.off('unhandledRejection', unhandled);
    }
  });
});
