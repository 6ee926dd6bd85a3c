import { describe, expect, it } from 'vitest';
import { configBadge, configTemplate } from './configTemplates';

describe('config-file templates', () => {
  it('the QIR rules file, byte for byte', () => {
    expect(configTemplate('qir')).toBe(
      [
        '# QIR Project Rules',
        '',
        '## Project Overview',
        '',
        '## Tech Stack',
        '',
        '## Conventions',
        '-',
        '',
        '## Important Context',
        '-',
        '',
        '## Engineering Loop (QIR follows this on every coding task)',
        "1. **Plan** — state what will change and which files, mirroring this project's existing patterns.",
        '2. **Acceptance criteria** — before coding, list numbered, testable criteria that define done.',
        '3. **Implement** — these rules are binding; keep the project working between steps.',
        '4. **Review** — re-read the full diff as a skeptical senior reviewer and fix findings.',
        '5. **Verify** — prove it works by running tests / typecheck / build; "looks correct" doesn\'t count.',
        '6. **Report** — each criterion marked met/not-met with the command that proved it.',
        '',
        '## Verification Commands (fill in for this project)',
        '- Typecheck:',
        '- Tests:',
        '- Lint:',
        '- Build:',
        '',
      ].join('\n'),
    );
  });

  it.each([
    ['claude', '# Project Instructions for Claude\n\n## Stack\n\n## Conventions\n\n## Rules\n-\n\n## Do NOT\n-\n'],
    ['cursor', '# Cursor Rules\n\n## Language & Framework\n\n## Style\n\n## Patterns to Follow\n-\n\n## Patterns to Avoid\n-\n'],
    ['copilot', '# GitHub Copilot Instructions\n\n## Project Context\n\n## Coding Standards\n\n## Preferred Patterns\n-\n'],
    ['windsurf', '# Project Instructions\n\n## Overview\n\n## Rules\n-\n'],
    ['', '# Project Instructions\n\n## Overview\n\n## Rules\n-\n'],
  ])('%j', (type, text) => {
    expect(configTemplate(type)).toBe(text);
  });

  it('badges by type; unknown types wear the QIR badge', () => {
    expect(['claude', 'cursor', 'copilot', 'windsurf', 'cline', 'agents', 'qir', 'zed'].map(configBadge)).toEqual([
      'Claude',
      'Cursor',
      'Copilot',
      'Windsurf',
      'Cline',
      'Agents',
      'QIR',
      'QIR',
    ]);
  });
});
