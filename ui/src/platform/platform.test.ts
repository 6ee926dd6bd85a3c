import { describe, expect, it } from 'vitest';
import { pageModeFrom } from './bridge';
import { downloadToast, noticeToasts } from './notices';
import { helpTopicFor, keyIntent, MENU_KEY_WINDOW_MS, platformKindOf, previewHelpTopic, shortcutLabel, viewTitle, type KeyPress } from './platform';
import { isMissingBridgeError, PREVIEW_TEXT, previewText, refusalText } from './preview';
import { otherTheme, resolveTheme, themeChoiceOf } from './theme';

describe('previewText', () => {
  const cases: [string, string, boolean, string][] = [
    ['a plain refusal stays', 'Wrong e-mail or password.', false, 'Wrong e-mail or password.'],
    ['the bridge object named: the whole text', 'The desktop bridge (window.__QIR_BRIDGE__) is missing from this page.', false, PREVIEW_TEXT],
    ['Chromium wording', "TypeError: Cannot read properties of undefined (reading 'invoke')", false, PREVIEW_TEXT],
    ['Chromium wording inside a sentence', "Sync failed: Cannot read properties of undefined (reading 'transformCallback')", false, `Sync failed: ${PREVIEW_TEXT}`],
    ['Firefox wording', 'TypeError: can\'t access property "metadata", window.__QIR_BRIDGE__ is undefined', false, PREVIEW_TEXT],
    ['Safari wording', "undefined is not an object (evaluating 'window.__QIR_BRIDGE__.invoke')", false, PREVIEW_TEXT],
    ['another member is not the bridge', "Cannot read properties of undefined (reading 'length')", false, "Cannot read properties of undefined (reading 'length')"],
    ['inside the shell nothing is rewritten', "Cannot read properties of undefined (reading 'invoke')", true, "Cannot read properties of undefined (reading 'invoke')"],
  ];
  it.each(cases)('%s', (_name, message, insideShell, expected) => {
    expect(previewText(message, insideShell)).toBe(expected);
  });

  it('reads an error object as its name, a colon and its message', () => {
    const error = new TypeError("Cannot read properties of undefined (reading 'unregisterListener')");
    expect(isMissingBridgeError(error, false)).toBe(true);
    expect(isMissingBridgeError(new Error('Cannot read properties'), false)).toBe(false);
  });

  it('gives a fixed sentence for a failure that is not text', () => {
    expect(refusalText({ code: 3 })).toBe('The request was refused.');
    expect(refusalText('Not changed.')).toBe('Not changed.');
  });
});

describe('page mode', () => {
  it.each([
    [true, null, 'desktop'],
    [true, 403, 'desktop'],
    [false, 403, 'keyless'],
    [false, 200, 'preview'],
    [false, 404, 'preview'],
    [false, null, 'preview'],
  ] as const)('key %s, probe %s -> %s', (hasKey, status, mode) => {
    expect(pageModeFrom(hasKey, status)).toBe(mode);
  });
});

describe('platform words and navigation tables', () => {
  it.each([
    ['MacIntel', 'mac'],
    ['macOS', 'mac'],
    ['Win32', 'win'],
    ['Windows', 'win'],
    ['Linux x86_64', 'linux'],
    ['', 'linux'],
  ] as const)('%s is %s', (reported, kind) => {
    expect(platformKindOf(reported)).toBe(kind);
  });

  it.each([
    ['/', '1'],
    ['/clients', '0'],
    ['/intelligence', '⇧I'],
    ['/settings', ','],
    ['/help', ''],
  ])('the shortcut label of %s is %j', (path, label) => {
    expect(shortcutLabel(path)).toBe(label);
  });

  it.each([
    ['/dashboard', 'dashboard'],
    ['/connections?tab=mcp', 'mcp-overview'],
    ['/settings', 'settings-overview'],
    ['/code', 'code-workspaces'],
    ['/farm', 'chat-basics'],
    ['/', 'chat-basics'],
  ])('help for %s is %s', (path, topic) => {
    expect(helpTopicFor(path)).toBe(topic);
  });

  it.each([
    ['/', 'chat'],
    ['/reports', 'reports'],
    ['/admin/status', 'admin'],
    ['', 'getting-started'],
  ])('the preview help topic of %j is %s', (path, topic) => {
    expect(previewHelpTopic(path)).toBe(topic);
  });

  it('titles views, and names an unknown path QIR', () => {
    expect(viewTitle('/jobs')).toBe('Mobile Jobs');
    expect(viewTitle('/farm')).toBe('AI Farm');
    expect(viewTitle('/developer')).toBe('QIR');
  });
});

describe('keyIntent', () => {
  const press = (key: string, extra: Partial<KeyPress> = {}): KeyPress => ({ key, meta: false, ctrl: true, shift: false, inTextField: false, ...extra });
  const long = -10_000;
  it.each([
    ['Ctrl+3 goes to Code', press('3'), long, { kind: 'navigate', path: '/code' }],
    ['Cmd+, goes to Settings', press(',', { meta: true, ctrl: false }), long, { kind: 'navigate', path: '/settings' }],
    ['Ctrl+Shift+I goes to Intelligence', press('I', { shift: true }), long, { kind: 'navigate', path: '/intelligence' }],
    ['Ctrl+I without Shift does nothing', press('i'), long, { kind: 'none' }],
    ['Ctrl+N starts a new chat', press('n'), long, { kind: 'new-chat' }],
    ['Ctrl+N in a text field does nothing', press('n', { inTextField: true }), long, { kind: 'none' }],
    ['Ctrl+K belongs to the palette', press('k'), long, { kind: 'none' }],
    ['a plain 3 does nothing', press('3', { ctrl: false }), long, { kind: 'none' }],
    ['F1 always opens help', press('F1', { ctrl: false, inTextField: true }), 0, { kind: 'help' }],
    ['right after a menu event the page leaves the key alone', press('3'), -(MENU_KEY_WINDOW_MS - 1), { kind: 'none' }],
    ['once the menu window has passed it acts again', press('3'), -MENU_KEY_WINDOW_MS, { kind: 'navigate', path: '/code' }],
  ] as const)('%s', (_name, key, menuAt, intent) => {
    expect(keyIntent(key, 0, menuAt)).toEqual(intent);
  });
});

describe('theme', () => {
  it.each([
    ['dark', 'dark'],
    ['system', 'system'],
    ['light', 'light'],
    ['Dark', 'light'],
    [null, 'light'],
    ['', 'light'],
  ] as const)('stored %j reads as %s', (stored, choice) => {
    expect(themeChoiceOf(stored)).toBe(choice);
  });

  it('resolves system through the system preference and toggles the shown theme', () => {
    expect(resolveTheme('system', true)).toBe('dark');
    expect(resolveTheme('system', false)).toBe('light');
    expect(resolveTheme('dark', false)).toBe('dark');
    expect(otherTheme('dark')).toBe('light');
    expect(otherTheme('light')).toBe('dark');
  });
});

describe('notices and download progress', () => {
  it('turns notice entries with a text into toasts lasting by level', () => {
    expect(
      noticeToasts([
        { level: 'info', message: 'Synced.' },
        { level: 'warning', message: 'Keyring locked.' },
        { level: 'error' },
        { level: 'warn', message: 'Old wording.' },
        'junk',
      ]),
    ).toEqual([
      { message: 'Synced.', type: 'info', duration: 8000 },
      { message: 'Keyring locked.', type: 'warning', duration: 30000 },
      { message: 'Old wording.', type: 'warning', duration: 30000 },
    ]);
    expect(noticeToasts(null)).toEqual([]);
  });

  it.each([
    [{ status: 'downloading', server_name: 'GitHub' }, { message: 'Downloading GitHub extension...', type: 'info', duration: 5000 }],
    [{ status: 'retrying', server_id: 'github', attempt: 2 }, { message: 'Retrying github download (attempt 2)...', type: 'warning', duration: 4000 }],
    [{ status: 'installed', server_name: 'GitHub' }, { message: 'GitHub extension installed successfully', type: 'success', duration: 4000 }],
    [{ status: 'error', server_name: 'GitHub', error: '' }, { message: 'Failed to download GitHub: unknown error', type: 'error', duration: 8000 }],
    [{ status: 'error', server_name: 'GitHub', error: 'ENOSPC' }, { message: 'Failed to download GitHub: ENOSPC', type: 'error', duration: 8000 }],
    [{ status: 'queued', server_name: 'GitHub' }, null],
  ])('%j', (event, toast) => {
    expect(downloadToast(event)).toEqual(toast);
  });
});
