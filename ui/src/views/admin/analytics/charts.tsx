// The analytics charts, all in one look: series in gold and greys, dashed grid lines, 11px axis
// text, the tooltip on the surface colour, money axes in thousands. The chart library is
// imported here only, so it loads with the analytics view and nowhere else.
import type { ReactElement } from 'react';
import { Area, AreaChart, Bar, BarChart, CartesianGrid, Cell, Legend, Pie, PieChart, ResponsiveContainer, Tooltip, XAxis, YAxis } from 'recharts';
import { moneyAxis } from '../../../lib/reportValues';

export const GOLD = 'var(--color-qir-gold)';
export const GREYS = ['#6B7280', '#666666', '#8A9099', '#9CA3AF'] as const;
/** Slices beyond gold and the greys. */
const MORE = ['#E8C872', '#8B6914'] as const;
const SLICE_COLOURS: readonly string[] = [GOLD, ...GREYS, ...MORE];

const AXIS = { fontSize: 11, fill: '#8A9099' };
const TOOLTIP = {
  contentStyle: { background: 'var(--surface)', border: '1px solid var(--border)', borderRadius: 8, fontSize: 12, color: 'var(--text)' },
  labelStyle: { color: 'var(--text)' },
};

export function ChartCard({ title, children, height = 240 }: { title: string; children: ReactElement; height?: number }) {
  return (
    <figure className="flex min-w-0 flex-col gap-2 rounded-xl border border-qir-border bg-qir-surface p-4" data-testid="analytics-chart" aria-label={title}>
      <figcaption className="text-sm font-semibold text-qir-text">{title}</figcaption>
      <div style={{ height }}>
        <ResponsiveContainer width="100%" height="100%">
          {children}
        </ResponsiveContainer>
      </div>
    </figure>
  );
}

type Row = Record<string, string | number>;

export interface Series {
  key: string;
  name: string;
  colour: string;
  dashed?: boolean;
  stack?: string;
}

export function AreaTrend({ title, data, x, series, money = false }: { title: string; data: Row[]; x: string; series: Series[]; money?: boolean }) {
  return (
    <ChartCard title={title}>
      <AreaChart data={data} margin={{ top: 8, right: 12, bottom: 0, left: 0 }}>
        <CartesianGrid strokeDasharray="3 3" stroke="var(--border)" />
        <XAxis dataKey={x} tick={AXIS} />
        <YAxis tick={AXIS} {...(money ? { tickFormatter: moneyAxis } : {})} width={56} />
        <Tooltip {...TOOLTIP} />
        {series.length > 1 && <Legend wrapperStyle={{ fontSize: 11 }} />}
        {series.map((s) => (
          <Area key={s.key} type="monotone" dataKey={s.key} name={s.name} stroke={s.colour} fill={s.colour} fillOpacity={0.15} {...(s.dashed ? { strokeDasharray: '5 4' } : {})} isAnimationActive={false} />
        ))}
      </AreaChart>
    </ChartCard>
  );
}

export function ColumnBars({ title, data, x, series, money = false }: { title: string; data: Row[]; x: string; series: Series[]; money?: boolean }) {
  return (
    <ChartCard title={title}>
      <BarChart data={data} margin={{ top: 8, right: 12, bottom: 0, left: 0 }} {...(series.some((s) => s.stack) ? { stackOffset: 'sign' as const } : {})}>
        <CartesianGrid strokeDasharray="3 3" stroke="var(--border)" />
        <XAxis dataKey={x} tick={AXIS} />
        <YAxis tick={AXIS} {...(money ? { tickFormatter: moneyAxis } : {})} width={56} />
        <Tooltip {...TOOLTIP} />
        {series.length > 1 && <Legend wrapperStyle={{ fontSize: 11 }} />}
        {series.map((s) => (
          <Bar key={s.key} dataKey={s.key} name={s.name} fill={s.colour} {...(s.stack ? { stackId: s.stack } : {})} isAnimationActive={false} />
        ))}
      </BarChart>
    </ChartCard>
  );
}

/** Horizontal bars of one value per named row, each bar coloured by its own rule. */
export function SideBars({ title, data, label, value, name, colourOf, money = false }: { title: string; data: Row[]; label: string; value: string; name: string; colourOf?: (value: number) => string; money?: boolean }) {
  const height = Math.max(160, data.length * 26 + 40);
  return (
    <ChartCard title={title} height={height}>
      <BarChart data={data} layout="vertical" margin={{ top: 4, right: 16, bottom: 0, left: 8 }}>
        <CartesianGrid strokeDasharray="3 3" stroke="var(--border)" horizontal={false} />
        <XAxis type="number" tick={AXIS} {...(money ? { tickFormatter: moneyAxis } : {})} />
        <YAxis type="category" dataKey={label} tick={AXIS} width={130} />
        <Tooltip {...TOOLTIP} />
        <Bar dataKey={value} name={name} fill={GOLD} isAnimationActive={false}>
          {data.map((row, index) => (
            <Cell key={index} fill={colourOf ? colourOf(Number(row[value]) || 0) : GOLD} />
          ))}
        </Bar>
      </BarChart>
    </ChartCard>
  );
}

export interface Slice {
  name: string;
  value: number;
}

export function Donut({ title, slices, labelled = false }: { title: string; slices: Slice[]; labelled?: boolean }) {
  return (
    <ChartCard title={title}>
      <PieChart>
        <Tooltip {...TOOLTIP} />
        <Legend wrapperStyle={{ fontSize: 11 }} />
        <Pie
          data={slices}
          dataKey="value"
          nameKey="name"
          innerRadius="55%"
          outerRadius="80%"
          isAnimationActive={false}
          label={labelled ? ({ name, value }: { name?: string; value?: number }) => `${name ?? ''}: ${value ?? 0}` : false}
        >
          {slices.map((slice, index) => (
            <Cell key={slice.name} fill={SLICE_COLOURS[index % SLICE_COLOURS.length] ?? GOLD} />
          ))}
        </Pie>
      </PieChart>
    </ChartCard>
  );
}
