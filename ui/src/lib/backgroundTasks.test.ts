import { describe, expect, it } from 'vitest';
import {
  childTasks,
  mergeFetched,
  missionCounts,
  missionEngineLabel,
  missionTasks,
  outputTasks,
  rootTasks,
  taskCompleted,
  taskCreated,
  taskLineState,
  taskLog,
  taskMeta,
  taskOf,
  taskProgress,
  workspaceTask,
  type BackgroundTask,
} from './backgroundTasks';

function record(id: string, extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    id,
    title: `Task ${id}`,
    description: '',
    task_type: 'ai_farm',
    prompt: 'p',
    status: 'running',
    progress: 40,
    progress_label: 'Working',
    result_text: '',
    error_message: '',
    created_at: '2026-12-18T10:00:00Z',
    started_at: null,
    completed_at: null,
    parent_id: null,
    workspace_id: null,
    workspace_path: '/home/ada/parser',
    engine: 'claude',
    worktree_path: null,
    branch_name: null,
    ...extra,
  };
}

function task(id: string, extra: Record<string, unknown> = {}): BackgroundTask {
  return taskOf(record(id, extra)) as BackgroundTask;
}

describe('the task record', () => {
  it('maps snake_case to the store entry, with absent fields as null and an empty log', () => {
    expect(taskOf(record('t1', { parent_id: 'p', branch_name: 'qir/fix', started_at: '2026-12-18T10:00:01Z' }))).toEqual({
      id: 't1',
      title: 'Task t1',
      description: '',
      taskType: 'ai_farm',
      prompt: 'p',
      status: 'running',
      progress: 40,
      progressLabel: 'Working',
      resultText: '',
      errorMessage: '',
      createdAt: '2026-12-18T10:00:00Z',
      startedAt: '2026-12-18T10:00:01Z',
      completedAt: null,
      parentId: 'p',
      workspaceId: null,
      workspacePath: '/home/ada/parser',
      engine: 'claude',
      worktreePath: null,
      branchName: 'qir/fix',
      logTail: [],
    });
    expect(taskOf({ title: 'no id' })).toBeNull();
  });
});

describe('task events', () => {
  const NOW = '2026-12-18T11:00:00.000Z';
  it.each([
    ['created goes on top', [task('a')], (l: BackgroundTask[]) => taskCreated(l, { task: record('b') }), (l: BackgroundTask[]) => expect(l.map((t) => t.id)).toEqual(['b', 'a'])],
    [
      'meta sets the branch and worktree',
      [task('a')],
      (l: BackgroundTask[]) => taskMeta(l, { id: 'a', branch_name: 'qir/a', worktree_path: '/w/a' }),
      (l: BackgroundTask[]) => expect(l[0]).toMatchObject({ branchName: 'qir/a', worktreePath: '/w/a' }),
    ],
    [
      'progress sets status, percentage and label',
      [task('a', { status: 'pending', progress: 0 })],
      (l: BackgroundTask[]) => taskProgress(l, { id: 'a', status: 'running', progress: 55, progress_label: 'Testing' }),
      (l: BackgroundTask[]) => expect(l[0]).toMatchObject({ status: 'running', progress: 55, progressLabel: 'Testing' }),
    ],
    [
      'a failed completion keeps its progress',
      [task('a', { progress: 63 })],
      (l: BackgroundTask[]) => taskCompleted(l, { id: 'a', status: 'failed', result_text: '', error_message: 'tests failed' }, NOW),
      (l: BackgroundTask[]) => expect(l[0]).toMatchObject({ status: 'failed', progress: 63, errorMessage: 'tests failed', completedAt: NOW }),
    ],
    [
      'a completed one is at 100',
      [task('a', { progress: 63 })],
      (l: BackgroundTask[]) => taskCompleted(l, { id: 'a', status: 'completed', result_text: 'Merged', error_message: '' }, NOW),
      (l: BackgroundTask[]) => expect(l[0]).toMatchObject({ status: 'completed', progress: 100, resultText: 'Merged', completedAt: NOW }),
    ],
    ['an event for an unknown task changes nothing', [task('a')], (l: BackgroundTask[]) => taskProgress(l, { id: 'zz', status: 'failed', progress: 1 }), (l: BackgroundTask[]) => expect(l).toEqual([task('a')])],
  ])('%s', (_name, start, apply, check) => {
    check(apply(start));
  });

  it('201 log lines keep the newest 200', () => {
    let list = [task('a')];
    for (let i = 1; i <= 201; i++) list = taskLog(list, { id: 'a', line: `line ${i}` });
    const tail = list[0]?.logTail ?? [];
    expect(tail).toHaveLength(200);
    expect(tail[0]).toBe('line 2');
    expect(tail.at(-1)).toBe('line 201');
  });
});

describe('a fetch merged into the list', () => {
  it('keeps the log tail of every task it already held', () => {
    const held = taskLog([task('a')], { id: 'a', line: 'compiling' });
    const merged = mergeFetched([task('a', { progress: 70 })], held, new Set());
    expect(merged[0]).toMatchObject({ progress: 70, logTail: ['compiling'] });
  });

  it('never turns a task that an event ended back into running', () => {
    const ended = taskCompleted([task('a')], { id: 'a', status: 'completed', result_text: 'done', error_message: '' }, '2026-12-18T11:00:00.000Z');
    const merged = mergeFetched([task('a', { status: 'running', progress: 40 })], ended, new Set());
    expect(merged[0]).toMatchObject({ status: 'completed', progress: 100, resultText: 'done' });
  });

  it('takes a later state from the fetch when the task had not ended on screen', () => {
    const merged = mergeFetched([task('a', { status: 'failed', error_message: 'gone' })], [task('a')], new Set());
    expect(merged[0]).toMatchObject({ status: 'failed', errorMessage: 'gone' });
  });

  it('keeps what events said of a task while the fetch was under way', () => {
    const moved = taskProgress([task('a', { status: 'pending', progress: 0 })], { id: 'a', status: 'running', progress: 55, progress_label: 'Testing' });
    const merged = mergeFetched([task('a', { status: 'pending', progress: 0 })], moved, new Set(), new Set(['a']));
    expect(merged[0]).toMatchObject({ status: 'running', progress: 55, progressLabel: 'Testing' });
  });

  it('leaves dismissed and cleared ids out, and keeps a task created while it was read', () => {
    const current = [task('new'), task('a')];
    const merged = mergeFetched([task('a'), task('gone'), task('b')], current, new Set(['gone']), new Set(['new']));
    expect(merged.map((t) => t.id)).toEqual(['new', 'a', 'b']);
  });
});

describe('views of the list', () => {
  const list = [task('root'), task('child', { parent_id: 'root' }), task('other')];
  it('root and child lists', () => {
    expect(rootTasks(list).map((t) => t.id)).toEqual(['root', 'other']);
    expect(childTasks(list, 'root').map((t) => t.id)).toEqual(['child']);
    expect(childTasks(list, 'other')).toEqual([]);
  });

  it('Mission Control shows a task finished 59 minutes ago and not one finished 61 minutes ago', () => {
    const now = Date.parse('2026-12-18T12:00:00Z');
    const tasks = [
      task('running'),
      task('queued', { status: 'pending' }),
      task('recent', { status: 'completed', completed_at: '2026-12-18T11:01:00Z' }),
      task('old', { status: 'failed', completed_at: '2026-12-18T10:59:00Z' }),
      task('sub', { parent_id: 'running' }),
    ];
    const shown = missionTasks(tasks, now);
    expect(shown.map((t) => t.id)).toEqual(['running', 'queued', 'recent']);
    expect(missionCounts(shown)).toEqual({ running: 1, queued: 1, done: 1 });
  });

  it.each([
    ['ollama', 'Local'],
    ['anthropic', 'Cloud'],
    ['claude', 'Claude'],
    ['codex', 'Codex'],
    ['openai', 'openai'],
    [null, ''],
  ])('Mission Control names %s as %j', (engine, label) => {
    const labels: Record<string, string> = { claude: 'Claude CLI', codex: 'Codex CLI' };
    expect(missionEngineLabel(engine, (id) => labels[id] ?? id)).toBe(label);
  });

  it('"Outputs" lists the three newest completed or running top-level tasks', () => {
    const tasks = [
      task('t1', { created_at: '2026-12-18T10:01:00Z', status: 'completed' }),
      task('t2', { created_at: '2026-12-18T10:02:00Z', status: 'failed' }),
      task('t3', { created_at: '2026-12-18T10:03:00Z' }),
      task('t4', { created_at: '2026-12-18T10:04:00Z', status: 'pending' }),
      task('t5', { created_at: '2026-12-18T10:05:00Z', status: 'completed' }),
      task('t6', { created_at: '2026-12-18T10:06:00Z', parent_id: 't5' }),
      task('t0', { created_at: '2026-12-18T09:00:00Z', status: 'completed' }),
    ];
    expect(outputTasks(tasks).map((t) => t.id)).toEqual(['t5', 't3', 't1']);
  });

  it('the rail\'s task line is the first running or pending top-level task of the project', () => {
    const tasks = [task('done', { status: 'completed' }), task('sub', { parent_id: 'x' }), task('q', { status: 'pending' }), task('r')];
    const line = workspaceTask(tasks, 'ws-1', '/home/ada/parser');
    expect(line?.id).toBe('q');
    expect(taskLineState(line as BackgroundTask)).toBe('Queued');
    expect(taskLineState(task('r', { progress: 35 }))).toBe('35%');
    expect(workspaceTask(tasks, 'ws-2', '/home/ada/notes')).toBeNull();
  });
});
