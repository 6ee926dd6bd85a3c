// Any report drawn from its shape: a text preformatted, a list of records as a table, a list of
// plain values as chips, a record as its plain fields, its nested records as cards and its
// nested lists as tables or chips, anything else as indented JSON.
import { cellText, fieldLabel, formatValue, payloadShape, shownKeys } from '../../../lib/reportValues';

function Chips({ values }: { values: unknown[] }) {
  return (
    <ul className="flex flex-wrap gap-1.5" data-testid="report-chips">
      {values.map((value, index) => (
        <li key={index} className="rounded-full border border-qir-border bg-qir-canvas px-2 py-0.5 text-xs text-qir-text">
          {formatValue(value)}
        </li>
      ))}
    </ul>
  );
}

function Table({ label, rows, columns }: { label?: string; rows: Record<string, unknown>[]; columns: string[] }) {
  return (
    <section className="flex min-w-0 flex-col gap-2" data-testid="report-table">
      {label !== undefined && (
        <h4 className="text-sm font-semibold text-qir-text">
          {fieldLabel(label)} <span className="text-xs font-normal text-qir-text-muted">{rows.length} items</span>
        </h4>
      )}
      <div className="overflow-auto rounded-xl border border-qir-border" tabIndex={0} role="region" aria-label={label ? fieldLabel(label) : 'Report rows'}>
        <table className="w-full text-left text-xs">
          <thead className="bg-qir-canvas text-qir-text-muted">
            <tr>
              {columns.map((column) => (
                <th key={column} className="px-3 py-2 font-semibold">
                  {fieldLabel(column)}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.map((row, index) => (
              <tr key={index} className="border-t border-qir-border text-qir-text">
                {columns.map((column) => (
                  <td key={column} className="px-3 py-1.5">
                    {cellText(row[column])}
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </section>
  );
}

function Grid({ fields }: { fields: [string, unknown][] }) {
  if (fields.length === 0) return null;
  return (
    <dl className="grid grid-cols-3 gap-3 max-[1100px]:grid-cols-2" data-testid="report-grid">
      {fields.map(([key, value]) => (
        <div key={key} className="flex min-w-0 flex-col rounded-xl border border-qir-border bg-qir-surface p-3">
          <dt className="text-xs text-qir-text-muted">{fieldLabel(key)}</dt>
          <dd className="break-words text-sm font-semibold text-qir-text">{formatValue(value)}</dd>
        </div>
      ))}
    </dl>
  );
}

function ListOf({ label, values }: { label: string; values: unknown[] }) {
  const shape = payloadShape(values);
  if (shape.kind === 'table') return <Table label={label} rows={shape.rows} columns={shape.columns} />;
  return (
    <section className="flex flex-col gap-2">
      <h4 className="text-sm font-semibold text-qir-text">{fieldLabel(label)}</h4>
      {shape.kind === 'chips' ? <Chips values={shape.values} /> : <pre className="overflow-auto text-xs text-qir-text">{JSON.stringify(values, null, 2)}</pre>}
    </section>
  );
}

export function GenericReport({ payload }: { payload: unknown }) {
  const shape = payloadShape(payload);
  switch (shape.kind) {
    case 'text':
      return <pre className="whitespace-pre-wrap break-words rounded-xl bg-qir-canvas p-3 text-xs text-qir-text">{shape.text}</pre>;
    case 'table':
      return <Table rows={shape.rows} columns={shape.columns} />;
    case 'chips':
      return <Chips values={shape.values} />;
    case 'json':
      return <pre className="overflow-auto rounded-xl bg-qir-canvas p-3 text-xs text-qir-text">{JSON.stringify(shape.value, null, 2)}</pre>;
    case 'record':
      return (
        <div className="flex flex-col gap-4" data-testid="report-generic">
          <Grid fields={shape.plain} />
          {shape.records.map(([key, record]) => (
            <section key={key} className="flex flex-col gap-2 rounded-xl border border-qir-border bg-qir-surface p-4" data-testid="report-card">
              <h4 className="text-sm font-semibold text-qir-text">{fieldLabel(key)}</h4>
              <dl className="flex flex-col gap-1 text-sm">
                {shownKeys(record).map((field) => (
                  <div key={field} className="flex justify-between gap-3">
                    <dt className="text-qir-text-muted">{fieldLabel(field)}</dt>
                    <dd className="text-right text-qir-text">{cellText(record[field])}</dd>
                  </div>
                ))}
              </dl>
            </section>
          ))}
          {shape.lists.map(([key, values]) => (
            <ListOf key={key} label={key} values={values} />
          ))}
        </div>
      );
  }
}
