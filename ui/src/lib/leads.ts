// The rules of the leads pipeline: which leads a site shows, their figures, the status and
// search filters, the pipeline columns and the closing banner. Pure, so the view computes each
// once per change.
import { normaliseDomain } from './siteAddress';

export interface Lead {
  id: string;
  name: string;
  email: string;
  phone: string;
  company: string;
  source: string;
  score: number;
  value: number;
  status: string;
  site: string | null;
  created_at: string;
  updated_at: string;
}

export interface LeadFigures {
  total: number;
  new_count: number;
  contacted: number;
  qualified: number;
  won: number;
  lost: number;
  total_value: number;
  avg_score: number;
}

export const LEAD_STATUSES = [
  { id: 'new', label: 'New' },
  { id: 'contacted', label: 'Contacted' },
  { id: 'qualified', label: 'Qualified' },
  { id: 'proposal', label: 'Proposal' },
  { id: 'won', label: 'Won' },
  { id: 'lost', label: 'Lost' },
] as const;

export type LeadStatus = (typeof LEAD_STATUSES)[number]['id'];

export const LEAD_SOURCES = [
  { id: 'manual', label: 'Manual' },
  { id: 'website', label: 'Website' },
  { id: 'referral', label: 'Referral' },
  { id: 'social', label: 'Social Media' },
  { id: 'email', label: 'Email Campaign' },
] as const;

export function statusLabel(status: string): string {
  return LEAD_STATUSES.find((s) => s.id === status)?.label ?? status;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function finite(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

/** A lead as the back end sent it, with absent fields empty. */
export function leadOf(raw: unknown): Lead {
  const r = typeof raw === 'object' && raw !== null ? (raw as Record<string, unknown>) : {};
  const site = text(r.site);
  return {
    id: typeof r.id === 'number' ? String(r.id) : text(r.id),
    name: text(r.name),
    email: text(r.email),
    phone: text(r.phone),
    company: text(r.company),
    source: text(r.source),
    score: finite(r.score),
    value: finite(r.value),
    status: text(r.status),
    site: site === '' ? null : site,
    created_at: text(r.created_at),
    updated_at: text(r.updated_at),
  };
}

/** Counts and sums of a list; statuses match exactly, so "New" counts only in the total. */
export function leadFigures(leads: readonly Lead[]): LeadFigures {
  const figures: LeadFigures = { total: leads.length, new_count: 0, contacted: 0, qualified: 0, won: 0, lost: 0, total_value: 0, avg_score: 0 };
  let scores = 0;
  for (const lead of leads) {
    if (lead.status === 'new') figures.new_count++;
    else if (lead.status === 'contacted') figures.contacted++;
    else if (lead.status === 'qualified') figures.qualified++;
    else if (lead.status === 'won') figures.won++;
    else if (lead.status === 'lost') figures.lost++;
    figures.total_value += lead.value;
    scores += lead.score;
  }
  figures.avg_score = leads.length === 0 ? 0 : Math.round(scores / leads.length);
  return figures;
}

/** With a site active: its own leads and those without a site; without one, all. */
export function leadsOfSite(leads: readonly Lead[], siteDomain: string | null): readonly Lead[] {
  if (siteDomain === null) return leads;
  return leads.filter((lead) => lead.site === null || (normaliseDomain(lead.site) ?? lead.site) === siteDomain);
}

export type LeadFilter = 'all' | LeadStatus;

/** The chosen status (exactly) and a search in name, e-mail or company, letter case ignored. */
export function filterLeads(leads: readonly Lead[], filter: LeadFilter, search: string): readonly Lead[] {
  const needle = search.trim().toLowerCase();
  if (filter === 'all' && needle === '') return leads;
  return leads.filter((lead) => {
    if (filter !== 'all' && lead.status !== filter) return false;
    if (needle === '') return true;
    return lead.name.toLowerCase().includes(needle) || lead.email.toLowerCase().includes(needle) || lead.company.toLowerCase().includes(needle);
  });
}

export interface PipelineColumn {
  id: LeadStatus;
  label: string;
  count: number;
  /** Bar height in percent: the status's share of the shown leads, at least 4. */
  height: number;
}

export function pipelineColumns(leads: readonly Lead[]): PipelineColumn[] {
  const total = leads.length;
  return LEAD_STATUSES.map(({ id, label }) => {
    const count = leads.reduce((n, lead) => (lead.status === id ? n + 1 : n), 0);
    return { id, label, count, height: Math.max(4, total === 0 ? 0 : (count / total) * 100) };
  });
}

/** The estimated value typed in the form: a finite number, else 0. */
export function estimatedValue(typed: string): number {
  const trimmed = typed.trim();
  if (trimmed === '') return 0;
  const value = Number(trimmed);
  return Number.isFinite(value) ? value : 0;
}

const THOUSANDS = new Intl.NumberFormat('en-US', { maximumFractionDigits: 2 });

/** "$" and the amount with thousands separators. */
export function dollars(value: number): string {
  return `$${THOUSANDS.format(value)}`;
}

/** A table cell's value: "—" for nothing. */
export function leadValueText(value: number): string {
  return value === 0 ? '—' : dollars(value);
}

export type ScoreTone = 'success' | 'warning' | 'danger';

export function scoreTone(score: number): ScoreTone {
  if (score >= 70) return 'success';
  if (score >= 40) return 'warning';
  return 'danger';
}

export interface LeadBanner {
  tone: 'ready' | 'attention' | 'neutral';
  title: string;
  description: string;
  detail: string;
}

export function leadBanner(leads: readonly Lead[], figures: LeadFigures, siteDomain: string | null): LeadBanner {
  const waiting = figures.new_count + figures.qualified;
  const proposal = leads.reduce((n, lead) => (lead.status === 'proposal' ? n + 1 : n), 0);
  return {
    tone: waiting > 0 ? 'attention' : figures.total > 0 ? 'ready' : 'neutral',
    title: figures.total === 0 ? 'No leads are in this pipeline yet' : `${waiting} leads need a next step`,
    description: `${figures.total} total leads · ${figures.won} won · ${proposal} at proposal.`,
    detail: siteDomain !== null ? `Showing the pipeline associated with ${siteDomain}.` : 'Showing the combined pipeline across available sites.',
  };
}
