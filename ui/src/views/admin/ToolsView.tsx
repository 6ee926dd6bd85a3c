// /admin/tools: the admin side's tool registry, searchable and by category; an open tool takes
// its parameters as texts and runs, and its output stays with it while the page is shown.
import { Search } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import { adminToolOf, categoryCount, riskBadge, toolCategories, toolShows, type AdminTool } from '../../lib/adminRecords';
import { errorText } from '../../platform/bridge';
import { CentredSpinner } from '../../controls/Spinner';
import { VirtualList } from '../../controls/VirtualList';
import { adminDataStore } from '../../stores/adminData';
import { AdminOnly } from './AdminOnly';
import { AdminPage, CHOICE_BUTTON, Preformatted } from './parts';

function ToolRow({
  tool,
  open,
  onToggle,
  values,
  onValue,
  running,
  output,
  onRun,
}: {
  tool: AdminTool;
  open: boolean;
  onToggle: () => void;
  values: Record<string, string>;
  onValue: (name: string, value: string) => void;
  running: boolean;
  output: unknown;
  onRun: () => void;
}) {
  const badge = riskBadge(tool.riskLevel);
  return (
    <div className="pb-2" data-testid="tool-row">
      <div className="rounded-xl border border-qir-border bg-qir-surface">
        <button type="button" aria-expanded={open} className="flex w-full flex-col gap-1 px-4 py-3 text-left" onClick={onToggle}>
          <span className="flex flex-wrap items-center gap-2">
            <span className="font-mono text-sm font-semibold text-qir-text">{tool.name}</span>
            {tool.riskLevel !== '' && (
              <span className="rounded-full px-2 py-0.5 text-[11px] font-semibold" style={badge} data-testid="risk-badge">
                {tool.riskLevel}
              </span>
            )}
            {tool.requiresApproval && <span className="rounded-full border border-qir-border px-2 py-0.5 text-[11px] text-qir-text-muted">approval</span>}
          </span>
          <span className="text-sm text-qir-text-muted">{tool.description}</span>
          <span className="text-xs text-qir-text-muted">{tool.category}</span>
        </button>
        {open && (
          <div className="flex flex-col gap-3 border-t border-qir-border px-4 py-3">
            {tool.parameters.map((parameter) => (
              <label key={parameter.name} className="flex flex-col gap-1 text-xs text-qir-text">
                <span className="font-mono">{parameter.name}</span>
                <input
                  className="rounded-lg border border-qir-border bg-qir-canvas px-2 py-1.5 text-sm text-qir-text"
                  placeholder={parameter.description}
                  value={values[parameter.name] ?? ''}
                  onChange={(event) => onValue(parameter.name, event.target.value)}
                />
              </label>
            ))}
            <div>
              <button type="button" className="qir-secondary-button" disabled={running} onClick={onRun}>
                {running ? 'Running...' : 'Run'}
              </button>
            </div>
            {output !== undefined && <Preformatted value={output} testId="tool-output" />}
          </div>
        )}
      </div>
    </div>
  );
}

function ToolsPage() {
  const [tools, setTools] = useState<AdminTool[] | null>(null);
  const [search, setSearch] = useState('');
  const [category, setCategory] = useState<string | null>(null);
  const [openTool, setOpenTool] = useState<string | null>(null);
  const [values, setValues] = useState<Record<string, string>>({});
  const [running, setRunning] = useState<string | null>(null);
  const [outputs, setOutputs] = useState<Record<string, unknown>>({});

  // The registry is what this page is: it loads as soon as the page mounts.
  useEffect(() => {
    let live = true;
    void adminDataStore
      .getState()
      .getTools()
      .then((list) => live && setTools(list.map(adminToolOf)));
    return () => {
      live = false;
    };
  }, []);

  const shown = useMemo(() => (tools ?? []).filter((tool) => toolShows(tool, category, search)), [tools, category, search]);
  const categories = useMemo(() => toolCategories(tools ?? []), [tools]);

  const run = async (tool: AdminTool) => {
    setRunning(tool.name);
    const params = Object.fromEntries(tool.parameters.map((parameter) => [parameter.name, values[parameter.name] ?? '']));
    let output: unknown;
    try {
      output = await adminDataStore.getState().executeTool(tool.name, params);
    } catch (error) {
      output = { error: errorText(error) };
    }
    setOutputs((now) => ({ ...now, [tool.name]: output }));
    setRunning(null);
  };

  return (
    <AdminPage title="Tools" subtitle={tools === null ? undefined : `${tools.length} tools registered across ${categoryCount(tools)} categories`} testId="admin-tools">
      <div className="flex flex-col gap-3">
        <label className="qir-input-shell flex items-center gap-2 rounded-lg border border-qir-border bg-qir-surface px-3 py-2">
          <Search size={14} aria-hidden="true" className="text-qir-text-muted" />
          <input className="qir-input-shell__control min-w-0 flex-1 bg-transparent text-sm text-qir-text" placeholder="Search tools..." aria-label="Search tools" value={search} onChange={(event) => setSearch(event.target.value)} />
        </label>
        <div className="flex flex-wrap gap-2" role="group" aria-label="Tool categories">
          <button type="button" className={CHOICE_BUTTON} aria-pressed={category === null} onClick={() => setCategory(null)}>
            All
          </button>
          {categories.map((name) => (
            <button key={name} type="button" className={CHOICE_BUTTON} aria-pressed={category === name} onClick={() => setCategory(category === name ? null : name)}>
              {name}
            </button>
          ))}
        </div>
      </div>
      {tools === null ? (
        <div className="h-40">
          <CentredSpinner label="Loading tools" />
        </div>
      ) : shown.length === 0 ? (
        <p className="rounded-xl border border-dashed border-qir-border p-6 text-center text-sm text-qir-text-muted">No tools found</p>
      ) : (
        <VirtualList
          items={shown}
          rowHeight={96}
          measured
          maxHeight={640}
          label="Admin tools"
          testId="tool-list"
          rowKey={(tool) => tool.name}
          renderRow={(tool) => (
            <ToolRow
              tool={tool}
              open={openTool === tool.name}
              onToggle={() => {
                setOpenTool(openTool === tool.name ? null : tool.name);
                setValues({});
              }}
              values={values}
              onValue={(name, value) => setValues((now) => ({ ...now, [name]: value }))}
              running={running === tool.name}
              output={outputs[tool.name]}
              onRun={() => void run(tool)}
            />
          )}
        />
      )}
    </AdminPage>
  );
}

export default function ToolsView() {
  return (
    <AdminOnly title="Tools">
      <ToolsPage />
    </AdminOnly>
  );
}
