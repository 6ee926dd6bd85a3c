import { describe, expect, it } from 'vitest';
import { ScriptedBridge, settle } from '../testing/scriptedBridge';
import { createBackgroundTaskStore, type BackgroundTaskStore } from './backgroundTasks';

function record(id: string, extra: Record<string, unknown> = {}): Record<string, unknown> {
  return { id, title: `Farm: ${id}`, task_type: 'ai_farm', status: 'running', progress: 10, created_at: '2026-12-18T10:00:00Z', ...extra };
}

function harness(): { bridge: ScriptedBridge; store: BackgroundTaskStore } {
  const bridge = new ScriptedBridge();
  const store = createBackgroundTaskStore({ ...bridge.deps(), now: () => Date.parse('2026-12-18T12:00:00Z') });
  return { bridge, store };
}

describe('the background-task store', () => {
  it('initialize subscribes once to the five events, then fetches', async () => {
    const { bridge, store } = harness();
    bridge.on('list_background_tasks', [record('a')]);
    await store.getState().initialize();
    await store.getState().initialize();
    bridge.emit('bg-task-log', { id: 'a', line: 'one' });
    bridge.emit('bg-task-progress', { id: 'a', status: 'running', progress: 50, progress_label: 'Half' });
    bridge.emit('bg-task-meta', { id: 'a', branch_name: 'qir/a', worktree_path: '/w' });
    bridge.emit('bg-task-created', { task: record('b', { status: 'pending' }) });
    bridge.emit('bg-task-completed', { id: 'a', status: 'completed', result_text: 'ok', error_message: '' });
    const [b, a] = store.getState().tasks;
    expect(b?.id).toBe('b');
    expect(a).toMatchObject({ logTail: ['one'], progress: 100, progressLabel: 'Half', branchName: 'qir/a', status: 'completed', completedAt: '2026-12-18T12:00:00.000Z' });
    expect(bridge.callsOf('list_background_tasks')).toHaveLength(2);
  });

  it('a fetch answered after a completion event keeps the task ended and its log shown', async () => {
    const { bridge, store } = harness();
    bridge.on('list_background_tasks', [record('a')]);
    await store.getState().initialize();
    bridge.emit('bg-task-log', { id: 'a', line: 'building' });
    let answer: (value: unknown) => void = () => undefined;
    bridge.on('list_background_tasks', () => new Promise((done) => (answer = done)));
    const fetching = store.getState().fetchTasks();
    bridge.emit('bg-task-completed', { id: 'a', status: 'failed', result_text: '', error_message: 'boom' });
    answer([record('a', { status: 'running', progress: 30 })]);
    await fetching;
    expect(store.getState().tasks[0]).toMatchObject({ status: 'failed', errorMessage: 'boom', logTail: ['building'] });
  });

  it('dismissed and cleared tasks stay out of later fetches; a failed dismiss keeps the task', async () => {
    const { bridge, store } = harness();
    bridge.on('list_background_tasks', [record('run'), record('done', { status: 'completed' }), record('old', { status: 'failed' }), record('gone', { status: 'cancelled' })]);
    await store.getState().initialize();
    bridge.on('dismiss_task', ScriptedBridge.fail('no'));
    await store.getState().dismissTask('gone');
    expect(store.getState().tasks.map((t) => t.id)).toContain('gone');
    bridge.on('dismiss_task', null);
    await store.getState().dismissTask('gone');
    store.getState().clearCompleted();
    expect(store.getState().tasks.map((t) => t.id)).toEqual(['run']);
    await store.getState().fetchTasks();
    expect(store.getState().tasks.map((t) => t.id)).toEqual(['run']);
    expect(bridge.callsOf('dismiss_task')).toEqual([{ taskId: 'gone' }, { taskId: 'gone' }]);
  });

  it('cancel marks the task cancelled only once the back end agreed', async () => {
    const { bridge, store } = harness();
    bridge.on('list_background_tasks', [record('a'), record('b')]);
    await store.getState().initialize();
    bridge.once('cancel_background_task', ScriptedBridge.fail('Task not found or already completed'));
    await store.getState().cancelTask('a');
    bridge.on('cancel_background_task', null);
    await store.getState().cancelTask('b');
    expect(store.getState().tasks.map((t) => t.status)).toEqual(['running', 'cancelled']);
  });

  it('a failed fetch keeps the list; root and child lists read the store', async () => {
    const { bridge, store } = harness();
    bridge.on('list_background_tasks', [record('p'), record('c', { parent_id: 'p' })]);
    await store.getState().initialize();
    bridge.on('list_background_tasks', ScriptedBridge.fail('database closed'));
    await store.getState().fetchTasks();
    await settle();
    expect(store.getState().getRootTasks().map((t) => t.id)).toEqual(['p']);
    expect(store.getState().getChildTasks('p').map((t) => t.id)).toEqual(['c']);
  });
});
