// What "+ Create" writes for a missing instruction file, chosen by the file's type, and the
// badge each type wears.

function doc(title: string, sections: readonly (readonly [string, readonly string[]])[]): string {
  const parts = [`# ${title}`, ...sections.map(([heading, lines]) => [`## ${heading}`, ...lines].join('\n'))];
  return `${parts.join('\n\n')}\n`;
}

const ENGINEERING_LOOP = [
  '1. **Plan** — state what will change and which files, mirroring this project\'s existing patterns.',
  '2. **Acceptance criteria** — before coding, list numbered, testable criteria that define done.',
  '3. **Implement** — these rules are binding; keep the project working between steps.',
  '4. **Review** — re-read the full diff as a skeptical senior reviewer and fix findings.',
  '5. **Verify** — prove it works by running tests / typecheck / build; "looks correct" doesn\'t count.',
  '6. **Report** — each criterion marked met/not-met with the command that proved it.',
];

const TEMPLATES: Readonly<Record<string, string>> = {
  claude: doc('Project Instructions for Claude', [
    ['Stack', []],
    ['Conventions', []],
    ['Rules', ['-']],
    ['Do NOT', ['-']],
  ]),
  cursor: doc('Cursor Rules', [
    ['Language & Framework', []],
    ['Style', []],
    ['Patterns to Follow', ['-']],
    ['Patterns to Avoid', ['-']],
  ]),
  copilot: doc('GitHub Copilot Instructions', [
    ['Project Context', []],
    ['Coding Standards', []],
    ['Preferred Patterns', ['-']],
  ]),
  qir: doc('QIR Project Rules', [
    ['Project Overview', []],
    ['Tech Stack', []],
    ['Conventions', ['-']],
    ['Important Context', ['-']],
    ['Engineering Loop (QIR follows this on every coding task)', ENGINEERING_LOOP],
    ['Verification Commands (fill in for this project)', ['- Typecheck:', '- Tests:', '- Lint:', '- Build:']],
  ]),
};

const GENERIC = doc('Project Instructions', [
  ['Overview', []],
  ['Rules', ['-']],
]);

export function configTemplate(fileType: string): string {
  return TEMPLATES[fileType] ?? GENERIC;
}

const BADGES: Readonly<Record<string, string>> = {
  claude: 'Claude',
  cursor: 'Cursor',
  copilot: 'Copilot',
  windsurf: 'Windsurf',
  cline: 'Cline',
  agents: 'Agents',
  qir: 'QIR',
};

export function configBadge(fileType: string): string {
  return BADGES[fileType] ?? 'QIR';
}
