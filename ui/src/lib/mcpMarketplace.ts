// The MCP marketplace: one reviewed catalogue of well-known servers. Each entry runs one exact
// published version through npx, so a later release (or a name someone registers after it was
// dropped) never runs here unreviewed. Its credentials go to the secret store, never the record.
import type { McpServerEntry } from './preferencesRecord';

export interface MarketplaceKey {
  key: string;
  label: string;
  placeholder: string;
}

export interface MarketplaceEntry {
  id: string;
  name: string;
  description: string;
  publisher: string;
  category: string;
  transport: 'stdio';
  command: 'npx';
  args: string[];
  envVars?: MarketplaceKey[];
  icon: string;
  featured: boolean;
}

export const MARKETPLACE_CATEGORIES = ['All', 'Featured', 'Finance', 'Productivity', 'Data', 'Communication', 'Developer', 'Research', 'E-Commerce', 'Marketing'] as const;
export type MarketplaceCategory = (typeof MARKETPLACE_CATEGORIES)[number];

const key = (name: string, label: string, placeholder: string): MarketplaceKey => ({ key: name, label, placeholder });

function entry(
  id: string,
  name: string,
  publisher: string,
  category: string,
  pkg: string,
  icon: string,
  description: string,
  keys: MarketplaceKey[] = [],
  extra: { featured?: boolean; args?: string[] } = {},
): MarketplaceEntry {
  const made: MarketplaceEntry = {
    id,
    name,
    description,
    publisher,
    category,
    transport: 'stdio',
    command: 'npx',
    args: ['-y', pkg, ...(extra.args ?? [])],
    icon,
    featured: extra.featured ?? false,
  };
  if (keys.length > 0) made.envVars = keys;
  return made;
}

const GOOGLE_OAUTH = key('GOOGLE_OAUTH_CREDENTIALS', 'Google OAuth Credentials (JSON path)', '/path/to/credentials.json');
const SERVICE_ACCOUNT = key('GOOGLE_APPLICATION_CREDENTIALS', 'Service Account Key (JSON path)', '/path/to/service-account.json');

export const MARKETPLACE: readonly MarketplaceEntry[] = [
  entry('stripe-mcp', 'Stripe', 'Stripe', 'Finance', '@stripe/mcp@0.3.3', '💳', 'Payments, customers, invoices and subscriptions in your Stripe account', [key('STRIPE_SECRET_KEY', 'Stripe Secret Key', 'sk_live_...')], {
    featured: true,
    args: ['--tools=all'],
  }),
  entry('notion-mcp', 'Notion', 'Notion', 'Productivity', '@notionhq/notion-mcp-server@2.5.2', '📝', 'Search, read and edit pages and databases in your Notion workspace', [key('NOTION_TOKEN', 'Notion Integration Token', 'ntn_...')], {
    featured: true,
  }),
  entry('linear-mcp', 'Linear', 'Linear', 'Productivity', 'mcp-server-linear@1.6.0', '📐', 'Issues, projects and teams in Linear', [key('LINEAR_ACCESS_TOKEN', 'Linear Access Token', 'lin_api_...')]),
  entry('calendar-mcp', 'Google Calendar', 'Community', 'Productivity', '@cocal/google-calendar-mcp@2.6.3', '📅', 'Read and manage events across your Google calendars', [GOOGLE_OAUTH]),
  entry('airtable-mcp', 'Airtable', 'Community', 'Productivity', 'airtable-mcp-server@1.14.0', '🗂️', 'Read and write records in your Airtable bases', [key('AIRTABLE_API_KEY', 'Airtable API Key', 'pat...')]),
  entry('jira-mcp', 'Jira', 'Community', 'Productivity', '@aashari/mcp-server-atlassian-jira@3.3.0', '🎫', 'Search, read and comment on Jira issues and projects', [
    key('ATLASSIAN_SITE_URL', 'Atlassian Site URL', 'https://your-team.atlassian.net'),
    key('ATLASSIAN_USER_EMAIL', 'User Email', 'you@example.com'),
    key('ATLASSIAN_API_TOKEN', 'API Token', 'ATATT...'),
  ]),
  entry('bigquery-mcp', 'BigQuery', 'Community', 'Data', '@ergut/mcp-bigquery-server@1.0.4', '📊', 'Query datasets and inspect schemas in Google BigQuery', [
    SERVICE_ACCOUNT,
    key('BIGQUERY_PROJECT_ID', 'BigQuery Project ID', 'my-project-id'),
  ]),
  entry('analytics-mcp', 'Google Analytics', 'Community', 'Data', 'mcp-server-google-analytics@1.1.0', '📈', 'Traffic, conversions and audience reports from GA4', [
    SERVICE_ACCOUNT,
    key('GA_PROPERTY_ID', 'GA4 Property ID', '123456789'),
  ]),
  entry('email-mcp', 'Email (SMTP/IMAP)', 'Community', 'Communication', '@codefuturist/email-mcp@0.2.0', '✉️', 'Read and send mail through any IMAP and SMTP account', [
    key('SMTP_HOST', 'SMTP Host', 'smtp.example.com'),
    key('SMTP_PORT', 'SMTP Port', '587'),
    key('SMTP_USER', 'SMTP Username', 'you@example.com'),
    key('SMTP_PASS', 'SMTP Password', '••••••••'),
  ]),
  entry('gmail-mcp', 'Gmail', 'Community', 'Communication', '@gongrzhe/server-gmail-autoauth-mcp@1.1.11', '📧', 'Search, read, label and send Gmail messages', [GOOGLE_OAUTH]),
  entry('twilio-mcp', 'Twilio', 'Twilio', 'Communication', '@twilio-alpha/mcp@0.7.0', '📱', 'Send messages and manage Twilio resources', [
    key('TWILIO_ACCOUNT_SID', 'Account SID', 'AC...'),
    key('TWILIO_API_KEY', 'API Key', 'SK...'),
    key('TWILIO_API_SECRET', 'API Secret', '••••••••'),
  ]),
  entry('docker-mcp', 'Docker', 'Community', 'Developer', 'mcp-server-docker@1.0.0', '🐳', 'Run commands in Docker containers on this computer'),
  entry('vercel-mcp', 'Vercel', 'Community', 'Developer', 'vercel-mcp-server@1.0.0', '▲', 'Deployments, domains and projects on Vercel', [key('VERCEL_TOKEN', 'Vercel Token', 'vercel_...')]),
  entry('memory-mcp', 'Memory', 'Anthropic', 'Research', '@modelcontextprotocol/server-memory@2026.8.31', '🧠', 'A knowledge graph the assistant keeps across conversations', [], { featured: true }),
  entry('brave-search', 'Brave Search', 'Brave', 'Research', '@modelcontextprotocol/server-brave-search@0.6.2', '🦁', 'Web and local search through the Brave Search API', [
    key('BRAVE_API_KEY', 'Brave Search API Key', 'BSA...'),
  ]),
  entry('gdrive-mcp', 'Google Drive & Docs', 'Community', 'Productivity', '@a-bonus/google-docs-mcp@1.11.3', '📁', 'Find, read and edit files in Google Drive and Docs', [
    key('GOOGLE_CLIENT_ID', 'Google Client ID', '1234567890-abc.apps.googleusercontent.com'),
    key('GOOGLE_CLIENT_SECRET', 'Google Client Secret', 'GOCSPX-...'),
  ]),
  entry('figma-mcp', 'Figma', 'Community', 'Developer', 'figma-developer-mcp@0.13.2', '🎨', 'Read layouts and styles from Figma files', [key('FIGMA_API_KEY', 'Figma API Key', 'figd_...')]),
  entry('shopify-mcp', 'Shopify', 'Shopify', 'E-Commerce', '@shopify/dev-mcp@1.16.0', '🛍️', 'Shopify developer docs and Admin API schema', [
    key('SHOPIFY_STORE', 'Store Domain', 'your-store.myshopify.com'),
    key('SHOPIFY_TOKEN', 'Admin API Token', 'shpat_...'),
  ]),
  entry('hubspot-mcp', 'HubSpot', 'HubSpot', 'Marketing', '@hubspot/mcp-server@0.4.0', '🧲', 'Contacts, companies and deals in HubSpot CRM', [key('HUBSPOT_ACCESS_TOKEN', 'HubSpot Access Token', 'pat-na1-...')]),
  entry('mailchimp-mcp', 'Mailchimp', 'Community', 'Marketing', '@agentx-ai/mailchimp-mcp-server@1.1.1', '🐵', 'Audiences, campaigns and reports in Mailchimp', [
    key('MAILCHIMP_API_KEY', 'Mailchimp API Key', 'xxxxxxxx-us1'),
    key('MAILCHIMP_SERVER_PREFIX', 'Server Prefix', 'us1'),
  ]),
];

/** The entries the marketplace offers: not yet in the server list, in the category, matching the search. */
export function marketplaceListing(installedIds: readonly string[], category: MarketplaceCategory, search: string, catalogue: readonly MarketplaceEntry[] = MARKETPLACE): MarketplaceEntry[] {
  const needle = search.trim().toLowerCase();
  return catalogue.filter((item) => {
    if (installedIds.includes(item.id)) return false;
    if (category === 'Featured' && !item.featured) return false;
    if (category !== 'All' && category !== 'Featured' && item.category !== category) return false;
    if (needle === '') return true;
    return [item.name, item.description, item.publisher, item.category].some((text) => text.toLowerCase().includes(needle));
  });
}

/** The server entry a marketplace card adds, switched off, its keys secure and their values empty. */
export function marketplaceServer(item: MarketplaceEntry): McpServerEntry {
  const keys = (item.envVars ?? []).map((field) => field.key);
  return {
    id: item.id,
    name: item.name,
    description: item.description,
    transport: item.transport,
    command: item.command,
    args: [...item.args],
    url: '',
    userUrl: false,
    envVars: Object.fromEntries(keys.map((name) => [name, ''])),
    secureKeys: keys,
    optionalKeys: [],
    enabled: false,
    builtin: false,
    source: 'marketplace',
    category: item.category,
    icon: item.icon,
  };
}
