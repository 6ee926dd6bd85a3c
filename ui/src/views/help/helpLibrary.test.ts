import { describe, expect, it } from 'vitest';
import { sectionHeadings } from '../../lib/articleLines';
import { articleCount, arrivalPlace, categoriesOf, findArticles, groupByCategory, MAIN_CATEGORIES, otherCategories, resultCount, type HelpArticle } from '../../lib/helpSearch';
import { helpArticles } from './articles';
import { CATEGORY_ICONS, categoryIcon } from './categoryIcons';

const LINUX = helpArticles('linux');

// The library as it must read: id, category, title and section headings in order.
const LIBRARY: [string, string, string, string[]][] = [
  ['overview', 'Getting Started', 'What is QIR?', ['Key capabilities', 'Privacy first']],
  ['system-requirements', 'Getting Started', 'System Requirements', ['Linux', 'Local AI (the built-in engine)', 'Cloud engines', 'Internet']],
  ['first-login', 'Getting Started', 'Logging In & Authentication', ['Authentication flow', 'Session expiry', 'Logging out']],
  ['navigation', 'Getting Started', 'Navigating the Interface', ['Sidebar (left panel)', 'Keyboard shortcuts', 'Site context']],
  ['chat-basics', 'Chat & AI', 'Chatting with QIR', ['How it works', 'Quick actions', 'Message context', 'Tips']],
  ['send-modes', 'Chat & AI', 'Choosing a Send Mode', ['Normal', 'Background', 'Council', 'Before sending', 'If a request fails']],
  ['ai-engines', 'Chat & AI', 'AI Engines & Models', ['Ollama (Local)', 'Claude CLI', 'Gemini CLI', 'Copilot CLI', 'Codex CLI', 'Switching engines', 'Smart routing']],
  ['voice-mode', 'Chat & AI', 'Voice & Talk Mode', ['Enabling Talk Mode', 'Voice input (Speech-to-Text)', 'Voice output (Text-to-Speech)', 'Voice settings (Settings → Talk Mode)', 'Tips']],
  ['conversations', 'Chat & AI', 'Managing Conversations', ['Creating conversations', 'Conversation list', 'Conversation context', 'Tips']],
  ['dashboard', 'Dashboard', 'Dashboard Overview', ['Layout', "What you'll see", 'Refreshing data', 'Navigation']],
  ['leads', 'Leads & Clients', 'Managing Leads', ['Lead information', 'Actions', 'Site scoping', 'Tips']],
  ['clients', 'Leads & Clients', 'Managing Clients', ['Client information', 'Client context', 'Site derivation', 'Tips']],
  ['intelligence', 'Intelligence', 'Business Intelligence', ['What QIR analyzes', 'Insight types', 'Site scoping', 'Using insights in Chat']],
  ['automations-overview', 'Automations', 'Automations Overview', ['How automations work', 'Built-in automation templates', 'Site scoping', 'Status indicators']],
  ['automations-create', 'Automations', 'Creating an Automation', ['1. Open the builder', '2. Name your automation', '3. Set the trigger', '4. Add conditions (optional)', '5. Define actions', '6. Set the site', '7. Save and activate']],
  ['automations-templates', 'Automations', 'Automation Templates', ['Lead Management', 'Client Communication', 'Site uptime', 'Content & SEO']],
  ['mcp-overview', 'MCP Servers', 'What are MCP Servers?', ['How MCP works', 'Example', 'Built-in MCP servers', 'Security']],
  ['mcp-setup', 'MCP Servers', 'Setting Up MCP Servers', ['Enabling a built-in server', 'Adding a custom MCP server', 'Configuration for specific servers', 'GitHub', 'Slack', 'PostgreSQL', 'Microsoft Graph (Office 365)', 'Filesystem', 'Troubleshooting']],
  ['mcp-usage', 'MCP Servers', 'Using MCP Servers in Chat', ['How QIR uses MCP tools', 'Examples by server', 'Filesystem', 'GitHub', 'Slack', 'PostgreSQL', 'Microsoft Graph', 'Adobe PDF', 'Tips']],
  ['reports', 'Reports', 'Generating Reports', ['Report types', 'Using reports', 'Generating reports via Chat', 'Automated reports']],
  ['code-workspaces', 'Code Workspaces', 'Code Workspaces', ['Enabling Code Mode', 'Features', 'Workspace setup', 'Using AI with code', 'Tips']],
  ['integrations', 'Integrations', 'Google & Microsoft Integrations', ['Google Workspace', 'Microsoft 365', 'Connecting an integration', 'Disconnecting', 'Using integrations in Chat']],
  ['multi-site', 'Multi-Site', 'Managing Multiple Sites', ['How multi-site works', 'Site selector', 'Site-scoped features', 'Tips']],
  ['settings-overview', 'Settings', 'Settings Overview', ['Sections', 'AI Engine', 'Talk Mode', 'Code Mode', 'MCP Servers', 'Integrations', 'Privacy & Security', 'Data Sync', 'Settings persistence']],
  ['privacy-security', 'Privacy & Security', 'Privacy & Data Protection', ['Local-first processing', 'Data redaction rules (Settings → Privacy)', 'API key storage', 'Cloud sync security', 'Data on this computer']],
  ['data-sync', 'Privacy & Security', 'Data Sync & Backup', ['What syncs', 'What never syncs', 'Manual sync', 'Sync status', 'Automatic sync', 'Session expiry']],
  ['command-palette', 'Advanced', 'Command Palette', ['Opening it', 'What you can do', 'Tips']],
  ['approval-system', 'Approval System', 'How Approvals Work', ['How it works', "What you'll see", 'Approval queue', 'Auto-approved tools', 'Tips']],
  ['cognitive-state', 'Cognitive State', 'Cognitive State Engine', ['States QIR detects', 'How it works', 'Adaptive behavior', 'Settings']],
  ['workspace-rewind', 'Workspace Rewind', 'Temporal Workspace Rewind', ['What gets captured', 'How snapshots work', 'Using the Timeline', 'Natural language queries', 'Privacy']],
  ['delegation', 'Delegation', 'Delegation Ghosting', ['How it works', 'Starting a delegation', 'Cryptographic proof', 'Debrief', 'Revoking', 'Safety']],
  ['adversarial-audit', 'Adversarial Audit', 'Adversarial Self-Audit', ['How it works', "What you'll see", 'Risk levels', 'Settings', 'Tips']],
  ['pattern-mining', 'Pattern Mining', 'Cross-Session Pattern Mining', ['What gets logged', 'What patterns QIR discovers', 'How analysis works', 'Pattern cards show', 'Managing patterns', 'Privacy']],
  ['voice-auth', 'Voice Authentication', 'Voice-Authenticated Actions', ['How it works', 'Two-factor verification', 'Setting up your voiceprint', 'Challenge phrases', 'Audit trail', 'Settings', 'Tips']],
  ['business-radar', 'Business Radar', 'Ambient Business Radar', ['Source types', 'Competitor websites', 'Ad platforms', 'RSS/News feeds', 'How monitoring works', 'Managing sources', 'Alerts', 'Privacy']],
  ['skill-composer', 'Skill Composer', 'Skill Pack Composer', ['How it works', 'What gets recorded', 'Generated skill pack includes', 'Use cases', 'Tips']],
  ['relationship-tracker', 'Relationship Health', 'Relationship Decay Tracker', ['How health scores work', 'Quality weights', 'Auto-detection', "What you'll see", 'Alerts', 'Background monitoring', 'Where to find it', 'Tips']],
  ['background-tasks', 'Advanced', 'Background Tasks & Monitoring', ['Active background systems', 'Status indicators', 'Resource usage', 'Tips']],
  ['speaker-verification', 'Voice Authentication', 'Speaker Verification & Voiceprint', ['Setting up', 'How verification works', 'Cross-platform', 'Privacy', 'Status']],
  ['troubleshooting', 'Troubleshooting', 'Common Issues & Solutions', ['Ollama not running', 'Chat not responding', 'Sync failing', 'Voice not working', "MCP server won't start", 'Site not showing data', 'App crashes or shows Something went wrong']],
  ['keyboard-shortcuts', 'Troubleshooting', 'Keyboard Shortcuts Reference', ['Global', 'Chat', 'Navigation', 'Tips']],];

describe('the library', () => {
  it('holds the 41 guides in order, with their categories, titles and section headings', () => {
    expect(LINUX.map((article) => [article.id, article.category, article.title, sectionHeadings(article.content)])).toEqual(LIBRARY);
  });

  it('gives every guide a unique id and lower-case tags', () => {
    expect(new Set(LINUX.map((article) => article.id)).size).toBe(LINUX.length);
    for (const article of LINUX) {
      expect(article.tags.length, article.id).toBeGreaterThan(0);
      for (const tag of article.tags) expect(tag, article.id).toBe(tag.toLowerCase());
    }
  });

  it('has 25 categories, each with an icon, and unknown ones take Advanced\'s', () => {
    const categories = categoriesOf(LINUX);
    expect(categories).toHaveLength(25);
    for (const category of categories) expect(CATEGORY_ICONS[category], category).toBeDefined();
    expect(categoryIcon('No such category')).toBe(CATEGORY_ICONS.Advanced);
    expect(otherCategories(LINUX)).toHaveLength(18);
    for (const main of MAIN_CATEGORIES) expect(categories).toContain(main);
  });

  it.each(['⌘', 'Cmd+', 'keychain', 'touch id', 'macos 12', 'apple silicon'])('on Linux no guide holds %j', (word) => {
    for (const article of LINUX) expect(article.content.toLowerCase(), article.id).not.toContain(word.toLowerCase());
  });

  it('takes the platform words from the platform tables', () => {
    const linux = (id: string) => LINUX.find((article) => article.id === id)?.content ?? '';
    expect(linux('command-palette')).toContain('`Ctrl+K`');
    expect(linux('keyboard-shortcuts')).toContain('`Ctrl+1`: Chat');
    expect(linux('keyboard-shortcuts')).toContain('`Ctrl+⇧I`: Intelligence');
    expect(linux('privacy-security')).toContain('system keyring');
    const mac = helpArticles('mac');
    const macOf = (id: string) => mac.find((article) => article.id === id)?.content ?? '';
    expect(macOf('command-palette')).toContain('⌘K (Cmd+K on Mac, Ctrl+K on Windows)');
    expect(macOf('keyboard-shortcuts')).toContain('`⌘2`: Dashboard');
    expect(macOf('privacy-security')).toContain('OS keychain');
  });
});

const ids = (found: ReturnType<typeof findArticles>) => found?.map((entry) => entry.article.id) ?? null;

describe('arriving with a topic', () => {
  it.each([
    ['voice-auth', { category: 'Voice Authentication', openArticle: 'voice-auth', browseOpen: true }],
    ['leads', { category: 'Leads & Clients', openArticle: 'leads', browseOpen: true }],
    ['troubleshooting', { category: 'Troubleshooting', openArticle: 'troubleshooting', browseOpen: false }],
    ['chat', { category: null, openArticle: null, browseOpen: false }],
    ['no-such-guide', { category: null, openArticle: null, browseOpen: false }],
    [null, { category: null, openArticle: null, browseOpen: false }],
  ])('%j lands on %j', (topic, place) => {
    expect(arrivalPlace(LINUX, topic)).toEqual(place);
  });
});

describe('search', () => {
  const library: HelpArticle[] = [
    { id: 'body', category: 'A', title: 'Other', tags: [], content: 'all about Widgets here' },
    { id: 'topic', category: 'B', title: 'Something', tags: ['widgets'], content: '' },
    { id: 'title', category: 'A', title: 'Widget guide', tags: [], content: '' },
    { id: 'none', category: 'B', title: 'Nothing', tags: ['other'], content: 'none' },
  ];

  it('ranks title, then topic, then content, each in library order', () => {
    expect(findArticles(library, 'widget', null)?.map((entry) => [entry.article.id, entry.match])).toEqual([
      ['title', 'title'],
      ['topic', 'topic'],
      ['body', 'content'],
    ]);
  });

  it('finds the same with a trailing space, and ignores case', () => {
    expect(ids(findArticles(LINUX, 'voice ', null))).toEqual(ids(findArticles(LINUX, 'voice', null)));
    expect(ids(findArticles(LINUX, 'VOICE', null))).toEqual(ids(findArticles(LINUX, 'voice', null)));
  });

  it('ignores the category while searching; without a search a category lists its own', () => {
    expect(ids(findArticles(library, 'widget', 'B'))).toEqual(['title', 'topic', 'body']);
    expect(ids(findArticles(library, '', 'B'))).toEqual(['topic', 'none']);
    expect(ids(findArticles(library, '  ', 'A'))).toEqual(['body', 'title']);
  });

  it('shows the home without a search or a category (clearing a search returns there)', () => {
    expect(findArticles(LINUX, '', null)).toBeNull();
    expect(findArticles(LINUX, '   ', null)).toBeNull();
  });

  it('finds nothing for a word no guide holds', () => {
    expect(findArticles(LINUX, 'zzyzx-not-a-word', null)).toEqual([]);
  });

  it('groups found guides by category in the order of their first guide', () => {
    const found = findArticles(library, 'widget', null) ?? [];
    expect(groupByCategory(found).map((group) => [group.category, group.found.map((entry) => entry.article.id)])).toEqual([
      ['A', ['title', 'body']],
      ['B', ['topic']],
    ]);
  });

  it.each([
    [0, '0 articles', '0 results'],
    [1, '1 article', '1 result'],
    [2, '2 articles', '2 results'],
  ])('%i reads %j and %j', (n, articles, results) => {
    expect(articleCount(n)).toBe(articles);
    expect(resultCount(n)).toBe(results);
  });

  it('the real library has a one-guide category and a one-result search', () => {
    const dashboard = findArticles(LINUX, '', 'Dashboard');
    expect(dashboard).toHaveLength(1);
    expect(findArticles(LINUX, 'Delegation Ghosting', null)).toHaveLength(1);
  });
});
