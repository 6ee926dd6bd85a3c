// The QIR Space preview's fixed content: the project types, each type's preview copy and the
// set-up checklist, and the brand the preview shows for a project name.

export type ProjectTypeId = 'business' | 'landing' | 'portal' | 'blank';

export interface ProjectType {
  id: ProjectTypeId;
  name: string;
  description: string;
  eyebrow: string;
  title: string;
  body: string;
  action: string;
}

export const PROJECT_TYPES: readonly ProjectType[] = [
  {
    id: 'business',
    name: 'Business site',
    description: 'A complete service-business website.',
    eyebrow: 'Architecture · Design · Strategy',
    title: 'Strategy, design and technology—built around your business.',
    body: 'A structured business-site foundation with pages, services, contact capture, SEO and launch checks.',
    action: 'Book a consultation',
  },
  {
    id: 'landing',
    name: 'Landing page',
    description: 'A focused campaign and lead-capture page.',
    eyebrow: 'Designed for focus · Built to last',
    title: 'Make room for better work.',
    body: 'A conversion-focused page with one clear offer, social proof, lead capture and measurable outcomes.',
    action: 'Reserve yours',
  },
  {
    id: 'portal',
    name: 'Client portal',
    description: 'A secure project and client workspace.',
    eyebrow: 'Projects · Files · Approvals',
    title: 'Welcome back, Maya.',
    body: 'Give clients a secure, role-scoped home for projects, files, messages, invoices and decisions.',
    action: 'Review request',
  },
  {
    id: 'blank',
    name: 'Blank workspace',
    description: 'Define a custom structured outcome.',
    eyebrow: 'Goal · Inputs · Tools · Outputs',
    title: 'Start from a blank workspace',
    body: 'Describe the outcome. QIR proposes a structured workflow and approval points before anything runs.',
    action: 'Define the outcome',
  },
];

export function projectType(id: ProjectTypeId): ProjectType {
  return PROJECT_TYPES.find((type) => type.id === id) ?? (PROJECT_TYPES[0] as ProjectType);
}

export type ChecklistState = 'done' | 'active' | 'warning' | 'idle' | 'locked';

export const SETUP_CHECKLIST: readonly { title: string; status: string; state: ChecklistState }[] = [
  { title: 'Structure', status: 'Ready', state: 'done' },
  { title: 'Content and brand', status: 'In progress', state: 'active' },
  { title: 'Connections', status: 'Review required', state: 'warning' },
  { title: 'Validation', status: 'Not run', state: 'idle' },
  { title: 'Review and publish', status: 'Locked', state: 'locked' },
];

export const UNTITLED_PROJECT = 'Untitled project';

/** The preview's brand: the name in capitals, or a placeholder while the project has no name of its own. */
export function brandOf(name: string): string {
  const trimmed = name.trim();
  return trimmed === '' || trimmed === UNTITLED_PROJECT ? 'YOUR BRAND' : trimmed.toUpperCase();
}
