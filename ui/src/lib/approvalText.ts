// How a waiting tool call is put to the user: one plain sentence, a category and detail rows.
// The sentence must say what will really happen (a script that reads the clipboard is named
// as such), so the rules look at the input, not only at the tool's name.

export type Input = Readonly<Record<string, unknown>>;
export type ApprovalCategory = 'creative' | 'data' | 'communication' | 'system' | 'other';

export const CATEGORY_LABELS: Record<ApprovalCategory, string> = {
  creative: 'Creative',
  data: 'Data',
  communication: 'Comms',
  system: 'System',
  other: 'Other',
};

const QUOTE_LIMIT = 60;

function oneLine(value: string): string {
  return value.replace(/\s+/g, ' ').trim();
}

/** A value for a quoted place in a sentence: single-line, cut to 59 characters and "…". */
export function quoted(value: unknown): string {
  const text = oneLine(textOf(value));
  return text.length > QUOTE_LIMIT ? `${text.slice(0, QUOTE_LIMIT - 1)}…` : text;
}

function textOf(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value === undefined || value === null) return '';
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  return JSON.stringify(value);
}

function str(input: Input, key: string): string {
  const value = input[key];
  if (typeof value === 'string') return value;
  if (typeof value === 'number') return String(value);
  return '';
}

const SCREEN_READS = new Set(['qir_screenshot', 'ui_query', 'window_list']);
const REWIND_READS = new Set(['qir_rewind_query', 'qir_rewind_snapshot']);
const CLIPBOARD_READS = new Set(['get_clipboard', 'qir_clipboard_get']);
const SCRIPT_TOOLS = new Set(['run_system_command', 'execute_command']);
const WP_WRITES = new Set([
  'wp_update_field',
  'wp_replace_text',
  'wp_create_draft',
  'wp_update_status',
  'wp_restore_snapshot',
  'wp_update_css',
  'wp_update_customizer_setting',
  'wp_update_widget',
  'wp_set_widget_status',
]);
const PIPELINE_VERBS: Record<string, string> = {
  kestrum_intake_run: 'intake --run',
  kestrum_run_ticket: 'run',
  kestrum_test_run: 'test',
  kestrum_ship: 'ship',
  kestrum_done: 'done',
};

const SCREEN_CAPTURE = [
  /screencapture/i,
  /CopyFromScreen/i,
  /Windows\.Forms\.Screen/i,
  /savescreenshot/i,
  /gnome-screenshot/i,
  /\bscrot\b/i,
  /import\s+-window\s+root/i,
  /\bgrim\b/i,
  /\bspectacle\b/i,
  /Get-Screenshot/i,
];
const CLIPBOARD_READ = [
  /pbpaste/i,
  /Get-Clipboard/i,
  /Clipboard\]::Get/i,
  /(?<!set\s+)the\s+clipboard/i,
  /xclip\b[^\n]*\s-o\b/i,
  /\bxsel\b/i,
  /wl-paste/i,
];

function isMailTool(tool: string): boolean {
  return tool.includes('email') || tool.includes('mail');
}

function recipients(input: Input): string {
  const to = input.to;
  if (typeof to === 'string') return to;
  if (Array.isArray(to)) return to.filter((v) => typeof v === 'string').join(', ');
  return '';
}

function documentApp(app: string, isWindows: boolean): string {
  const lower = app.trim().toLowerCase();
  if (isWindows) return lower === '' || lower === 'word' || lower === 'microsoft word' ? 'Word' : 'the frontmost app';
  if (lower === 'microsoft word' || lower === 'word') return 'Word';
  if (lower === 'pages') return 'Pages';
  if (lower === 'textedit') return 'TextEdit';
  return 'the frontmost app';
}

function wpTarget(input: Input): string {
  const id = input.id ?? input.post_id;
  if (typeof id === 'number' || (typeof id === 'string' && /^\d+$/.test(id))) return `page #${id}`;
  if (typeof id === 'string' && id !== '') {
    if (id.startsWith('options:')) return `${id.slice('options:'.length)} settings`;
    return `"${quoted(id)}"`;
  }
  return 'the page';
}

function wpField(path: string): string {
  if (path === 'core:post_title') return 'title';
  if (path === 'core:post_content' || path === 'classic:html') return 'page content';
  if (path === 'core:post_excerpt') return 'excerpt';
  const colon = path.indexOf(':');
  if (colon > 0 && path.slice(0, colon) === 'acf') {
    const segments = path
      .slice(colon + 1)
      .split(/[/.]/)
      .filter((s) => s !== '')
      .map((s) => s.replace(/[_-]/g, ' '));
    return `custom field "${quoted(segments.join(' › '))}"`;
  }
  if (path === '') return 'field';
  const last = path.split(/[:/.]/).filter((s) => s !== '').pop() ?? path;
  return `field "${quoted(last)}"`;
}

function describeWordPress(tool: string, input: Input, siteDomain: string): string {
  const site = siteDomain ? ` (${siteDomain})` : '';
  const target = wpTarget(input);
  switch (tool) {
    case 'wp_update_field':
      return `Change the ${wpField(str(input, 'field') || str(input, 'path'))} on ${target}${site}`;
    case 'wp_replace_text': {
      const scope = input.all === true ? 'everywhere on' : 'on';
      return `Replace "${quoted(input.find)}" with "${quoted(input.replace)}" ${scope} ${target}${site}`;
    }
    case 'wp_create_draft': {
      const type = str(input, 'post_type') || 'post';
      const title = str(input, 'title');
      return `Create a draft ${type}${title ? ` "${quoted(title)}"` : ''}${site}`;
    }
    case 'wp_update_status': {
      const status = str(input, 'status');
      if (status === 'publish') return `Publish ${target}${site}`;
      if (status === 'draft') return `Unpublish ${target} (back to draft)${site}`;
      if (status === 'pending') return `Send ${target} for review${site}`;
      if (status === 'private') return `Make ${target} private${site}`;
      if (status === 'trash') return `Move ${target} to the trash${site}`;
      return `Set ${target} to "${quoted(status)}"${site}`;
    }
    case 'wp_restore_snapshot': {
      const snapshot = str(input, 'snapshot_id');
      return snapshot
        ? `Restore snapshot ${quoted(snapshot)} (undoes the changes made since then)${site}`
        : `Restore a snapshot (no snapshot given)${site}`;
    }
    case 'wp_update_css': {
      const mode = str(input, 'mode') || 'replace';
      const id = input.id;
      if (id === undefined || id === null || id === 'site') return `Change the site-wide CSS (${mode})${site}`;
      return `Change the CSS for ${target} (${mode})${site}`;
    }
    case 'wp_update_customizer_setting':
      return `Change the Customizer setting "${quoted(input.id)}"${site}`;
    case 'wp_update_widget':
      return `Change widget "${quoted(input.id)}"${site}`;
    default: {
      // wp_set_widget_status
      if (input.active === false) return `Switch widget "${quoted(input.id)}" off${site}`;
      const area = str(input, 'area');
      return `Switch widget "${quoted(input.id)}" on${area ? ` into ${area}` : ''}${site}`;
    }
  }
}

function describePipeline(tool: string, input: Input): string {
  const verb = PIPELINE_VERBS[tool] ?? tool;
  const workspace = str(input, 'workspace');
  let where = ' (no workspace named — it will be refused)';
  if (workspace) {
    const last = workspace.replace(/[\\/]+$/, '').split(/[\\/]/).pop() ?? workspace;
    where = ` in ${last} (${workspace})`;
  }
  if (tool === 'kestrum_intake_run') return `Kestrum ${verb}${where}: ${quoted(input.text ?? input.request ?? '')}`;
  const iid = str(input, 'iid');
  return `Kestrum ${verb}${iid ? ` #${iid}` : ''}${where}`;
}

export interface DescribeOptions {
  isWindows?: boolean;
}

/** The plain sentence of a request; the first rule that applies wins. */
export function describeAction(tool: string, input: Input, siteDomain = '', options: DescribeOptions = {}): string {
  if (SCREEN_READS.has(tool)) return 'Look at your screen (it is sent to the model)';
  if (REWIND_READS.has(tool)) {
    const date = str(input, 'date');
    const query = str(input, 'query');
    if (date) return `Read your activity history for ${date}${query ? ` (${quoted(query)})` : ''}`;
    const snapshot = str(input, 'snapshot_id');
    if (snapshot) return `Read your activity history for snapshot ${snapshot}`;
    return 'Read your activity history';
  }
  if (CLIPBOARD_READS.has(tool)) return 'Read what is on your clipboard';
  if (tool === 'get_selected_text') return 'Read the text you selected in the frontmost app';
  if (tool === 'read_document_content') return `Read the open document in ${documentApp(str(input, 'app'), options.isWindows ?? false)}`;

  if (SCRIPT_TOOLS.has(tool)) {
    const script = str(input, 'script') || str(input, 'command');
    if (SCREEN_CAPTURE.some((p) => p.test(script))) return 'Takes a picture of all your screens (it is sent to the model)';
    if (CLIPBOARD_READ.some((p) => p.test(script))) return 'Reads your clipboard';
    const first = (script.split('\n')[0] ?? '').trim().slice(0, 60);
    return first ? `Runs a script QIR cannot summarise: check the details (${first})` : 'Runs a script QIR cannot summarise: check the details';
  }

  if (tool === 'qir_remote_job') {
    const workspace = str(input, 'workspace_name');
    const prompt = quoted(input.prompt);
    return workspace ? `Phone job in ${workspace}: ${prompt}` : `Phone job: ${prompt}`;
  }
  if (tool in PIPELINE_VERBS) return describePipeline(tool, input);
  if (WP_WRITES.has(tool)) return describeWordPress(tool, input, siteDomain);

  if (isMailTool(tool)) {
    const to = recipients(input);
    if (to) {
      const subject = str(input, 'subject');
      return subject ? `Email ${quoted(to)}: ${quoted(subject)}` : `Email ${quoted(to)}`;
    }
  }

  const name = tool.replace(/_/g, ' ');
  for (const key of ['folder', 'name', 'file', 'app', 'document', 'text']) {
    const value = input[key];
    if (value !== undefined && value !== null && value !== '') return `${name}: ${oneLine(textOf(value)).slice(0, 60)}`;
  }
  return name;
}

export function categorize(tool: string, description: string): ApprovalCategory {
  if (SCREEN_READS.has(tool) || REWIND_READS.has(tool) || CLIPBOARD_READS.has(tool)) return 'data';
  if (tool === 'get_selected_text' || tool === 'read_document_content') return 'data';
  if (SCRIPT_TOOLS.has(tool) && (description.startsWith('Takes a picture') || description.startsWith('Reads your clipboard'))) return 'data';
  if (/^(ps_|ai_|id_|adobe_)/.test(tool)) return 'creative';
  if (isMailTool(tool) || /slack|message|notification/.test(tool)) return 'communication';
  if (/lead|client|metric|report|insight/.test(tool)) return 'data';
  if (/^(open_|create_doc)/.test(tool) || /window|keystroke|clipboard/.test(tool)) return 'system';
  return 'other';
}

export interface DetailRow {
  label: string;
  value: string;
  block: boolean;
}

function row(label: string, value: unknown): DetailRow {
  const structured = typeof value === 'object' && value !== null && !Array.isArray(value);
  let text: string;
  if (typeof value === 'string') text = value;
  else if (Array.isArray(value) && value.every((v) => typeof v === 'string')) text = value.join(', ');
  else text = JSON.stringify(value, null, 2);
  const block = structured || (Array.isArray(value) && !value.every((v) => typeof v === 'string')) || text.length > 80 || text.includes('\n');
  return { label, value: text, block };
}

const WP_ROWS: Record<string, [string, string][]> = {
  wp_update_field: [
    ['field', 'Field path'],
    ['value', 'New value'],
    ['expected_current', 'Current value (checked before writing)'],
  ],
  wp_replace_text: [
    ['find', 'Find'],
    ['replace', 'Replace'],
    ['all', 'All matches'],
    ['expected_current', 'Current value (checked before writing)'],
  ],
  wp_create_draft: [
    ['post_type', 'Post type'],
    ['title', 'Title'],
    ['content', 'Body'],
    ['excerpt', 'Excerpt'],
  ],
  wp_update_status: [['status', 'Status change']],
  wp_restore_snapshot: [['snapshot_id', 'Snapshot']],
  wp_update_css: [
    ['mode', 'Mode'],
    ['css', 'CSS'],
    ['expected_current', 'Current value (checked before writing)'],
  ],
  wp_update_customizer_setting: [
    ['value', 'New value'],
    ['expected_current', 'Current value (checked before writing)'],
  ],
  wp_update_widget: [
    ['title', 'Title'],
    ['text', 'Text'],
    ['content', 'Content'],
    ['expected_current', 'Current value (checked before writing)'],
  ],
  wp_set_widget_status: [
    ['id', 'Widget'],
    ['active', 'Active'],
    ['area', 'Area'],
  ],
};

/** The detail rows of a request, in the order the card shows them. */
export function approvalDetails(tool: string, input: Input, siteDomain = ''): DetailRow[] {
  const rows: DetailRow[] = [];
  if (WP_WRITES.has(tool)) {
    const used = new Set<string>(['site', 'site_domain']);
    if (siteDomain) rows.push(row('Site', siteDomain));
    const id = input.id;
    if (tool !== 'wp_restore_snapshot' && tool !== 'wp_set_widget_status' && id !== undefined && id !== null) {
      used.add('id');
      if (typeof id === 'number' || (typeof id === 'string' && /^\d+$/.test(id))) {
        rows.push(row('Page', String(id)));
        if (siteDomain) rows.push(row('Link', `https://${siteDomain}/?p=${id}`));
      } else {
        rows.push(row('Target', String(id)));
      }
    }
    for (const [key, label] of WP_ROWS[tool] ?? []) {
      used.add(key);
      if (key === 'field' && input.field === undefined && input.path !== undefined) {
        used.add('path');
        rows.push(row(label, input.path));
        continue;
      }
      const value = input[key];
      if (value === undefined || value === null || value === '') continue;
      if (key === 'all' || key === 'active') rows.push(row(label, value === true ? 'Yes' : 'No'));
      else if (tool === 'wp_update_status') rows.push(row(label, `→ ${textOf(value)}`));
      else rows.push(row(label, value));
    }
    for (const [key, value] of Object.entries(input)) {
      if (!used.has(key)) rows.push(row(`Other input: ${key}`, value));
    }
    return rows;
  }
  if (isMailTool(tool) && recipients(input)) {
    rows.push(row('To', recipients(input)));
    for (const [key, label] of [
      ['cc', 'Cc'],
      ['bcc', 'Bcc'],
    ] as const) {
      if (input[key] !== undefined && input[key] !== '') rows.push(row(label, input[key]));
    }
    rows.push(row('Subject', str(input, 'subject')));
    rows.push({ ...row('Body', str(input, 'body')), block: true });
    if (input.html_body !== undefined) rows.push({ ...row('HTML body', input.html_body), block: true });
    if (input.attachments !== undefined) rows.push(row('Attachments', input.attachments));
    return rows;
  }
  rows.push(row('Tool', tool));
  const entries = Object.entries(input);
  if (entries.length === 0) rows.push(row('Input', '(none)'));
  for (const [key, value] of entries) rows.push(row(key, value));
  return rows;
}

export function isMailRequest(tool: string, input: Input): boolean {
  return isMailTool(tool) && recipients(input) !== '';
}

/** What a request acts on, shown on its card without expanding anything. */
export interface ApprovalTarget {
  label: string;
  value: string;
}

const TARGET_KEYS: [string, string][] = [
  ['path', 'File'],
  ['file', 'File'],
  ['file_path', 'File'],
  ['folder', 'Folder'],
  ['directory', 'Folder'],
  ['url', 'Address'],
  ['address', 'Address'],
  ['to', 'To'],
  ['app', 'App'],
  ['workspace', 'Workspace'],
];

/** The target: a path, an address or recipient, else the server and tool the call goes to. */
export function approvalTarget(tool: string, input: Input, serverName: string): ApprovalTarget {
  for (const [key, label] of TARGET_KEYS) {
    const value = input[key];
    if (typeof value === 'string' && value.trim() !== '') return { label, value: value.trim() };
    if (Array.isArray(value) && value.length > 0) return { label, value: value.map(String).join(', ') };
  }
  return { label: serverName ? 'Server and tool' : 'Tool', value: serverName ? `${serverName} · ${tool}` : tool };
}

const PREVIEW_KEYS = ['content', 'text', 'body', 'script', 'command', 'query', 'prompt', 'message', 'code', 'css', 'value'];
const PREVIEW_LINES = 8;
const PREVIEW_CHARS = 600;

/**
 * A few lines of what the call would write or run (its content, script or message), else its
 * other arguments as JSON; cut with "…" so the card stays small. Empty when it takes none.
 */
export function approvalPreview(input: Input): string {
  const key = PREVIEW_KEYS.find((k) => typeof input[k] === 'string' && (input[k] as string) !== '');
  let text: string;
  if (key !== undefined) text = input[key] as string;
  else {
    const rest = Object.fromEntries(Object.entries(input).filter(([k]) => !TARGET_KEYS.some(([t]) => t === k)));
    if (Object.keys(rest).length === 0) return '';
    text = JSON.stringify(rest, null, 2);
  }
  const lines = text.split('\n');
  let shown = lines.slice(0, PREVIEW_LINES).join('\n');
  let cut = lines.length > PREVIEW_LINES;
  if (shown.length > PREVIEW_CHARS) {
    shown = shown.slice(0, PREVIEW_CHARS);
    cut = true;
  }
  return cut ? `${shown}…` : shown;
}
