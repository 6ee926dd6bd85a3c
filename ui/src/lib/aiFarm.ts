// The AI Farm's rules: proposals as the view draws them, the one-build-per-proposal map, the
// farm's runs and its closing banner.
import { isActive, type BackgroundTask } from './backgroundTasks';

export interface Proposal {
  id: string;
  title: string;
  category: string;
  effort: string;
  risk: string;
  files: string[];
  rationale: string;
  agreement: number;
  sources: string[];
}

const CATEGORIES = ['bug', 'security', 'enhancement', 'refactor', 'test', 'performance', 'docs'];

/** The tag a category is drawn with; an unknown one is drawn as docs. */
export function categoryTag(category: string): string {
  return CATEGORIES.includes(category) ? category : 'docs';
}

export function riskTone(risk: string): 'ok' | 'amber' | 'danger' {
  return risk === 'high' ? 'danger' : risk === 'medium' ? 'amber' : 'ok';
}

/** "{n} engines agree" with its tooltip, only when more than one engine raised it. */
export function agreementTag(proposal: Proposal): { text: string; tooltip: string } | null {
  if (proposal.agreement <= 1) return null;
  return { text: `${proposal.agreement} engines agree`, tooltip: `Raised independently by: ${proposal.sources.join(', ')}` };
}

function str(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];
}

export function proposalsOf(answer: unknown): Proposal[] {
  if (!Array.isArray(answer)) return [];
  return answer
    .filter((p): p is Record<string, unknown> => typeof p === 'object' && p !== null && typeof (p as Record<string, unknown>).id === 'string')
    .map((p) => ({
      id: str(p.id),
      title: str(p.title),
      category: str(p.category),
      effort: str(p.effort),
      risk: str(p.risk),
      files: texts(p.files),
      rationale: str(p.rationale),
      agreement: typeof p.agreement === 'number' ? p.agreement : 1,
      sources: texts(p.sources),
    }));
}

/** Per proposal: "pending" while its build call runs, then the started task's id. */
export type BuildMap = Readonly<Record<string, string>>;
export const PENDING = 'pending';

/** Marks a proposal before its build call; null when it already has an entry (a second click). */
export function markBuild(map: BuildMap, proposalId: string): BuildMap | null {
  if (proposalId in map) return null;
  return { ...map, [proposalId]: PENDING };
}

export function buildStarted(map: BuildMap, proposalId: string, taskId: string): BuildMap {
  return { ...map, [proposalId]: taskId };
}

/** A failed build call lets the proposal be built again. */
export function buildFailed(map: BuildMap, proposalId: string): BuildMap {
  const next = { ...map };
  delete next[proposalId];
  return next;
}

/** What stands in place of "Build it" once a build was asked for. */
export function buildState(entry: string, tasks: readonly BackgroundTask[]): string {
  const task = entry === PENDING ? undefined : tasks.find((t) => t.id === entry);
  if (!task) return 'queued…';
  if (task.status === 'completed') return '✓ done';
  if (task.status === 'failed') return '✗ failed';
  return `${task.status}…`;
}

export const FARM_TASK_TYPE = 'ai_farm';

export function farmRuns(tasks: readonly BackgroundTask[]): BackgroundTask[] {
  return tasks.filter((task) => task.taskType === FARM_TASK_TYPE);
}

export function runTitle(task: BackgroundTask): string {
  return task.title.startsWith('Farm: ') ? task.title.slice('Farm: '.length) : task.title;
}

export interface BuildEngineOption {
  value: string;
  label: string;
}

/** "Build with": the current engine, each command-line engine found, and the two hosted APIs. */
export function buildEngineOptions(currentEngine: string, cliEngines: readonly string[]): BuildEngineOption[] {
  return [
    { value: '', label: `Current engine (${currentEngine})` },
    ...cliEngines.map((id) => ({ value: id, label: `${id} CLI` })),
    { value: 'anthropic', label: 'Anthropic API' },
    { value: 'openai', label: 'OpenAI API' },
  ];
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export interface FarmClosure {
  tone: 'attention' | 'ready' | 'neutral';
  title: string;
  description: string;
}

export function farmClosure(message: string, workspaces: number, proposals: number, runs: readonly BackgroundTask[]): FarmClosure {
  const active = runs.filter((task) => isActive(task.status)).length;
  return {
    tone: message ? 'attention' : workspaces > 0 ? 'ready' : 'neutral',
    title: message ? 'The last farm action needs attention' : workspaces > 0 ? 'The review-to-build workflow is ready' : 'Add a code workspace to begin',
    description: `${plural(workspaces, 'workspace', 'workspaces')} available · ${plural(proposals, 'current proposal', 'current proposals')} · ${plural(active, 'active run', 'active runs')}.`,
  };
}

export const NOTHING_PROPOSED = 'QIR reviewed the project and did not find anything it considers worth proposing right now.';
