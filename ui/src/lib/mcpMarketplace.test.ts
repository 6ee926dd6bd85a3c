import { describe, expect, it } from 'vitest';
import { MARKETPLACE, marketplaceListing, marketplaceServer } from './mcpMarketplace';

describe('the marketplace', () => {
  it('features Stripe, Notion and Memory only', () => {
    expect(marketplaceListing([], 'Featured', '').map((item) => item.name)).toEqual(['Stripe', 'Notion', 'Memory']);
  });

  it('hides an entry already in the server list', () => {
    expect(marketplaceListing([], 'All', '').some((item) => item.id === 'memory-mcp')).toBe(true);
    expect(marketplaceListing(['memory-mcp'], 'All', '').some((item) => item.id === 'memory-mcp')).toBe(false);
    expect(marketplaceListing(['memory-mcp'], 'Featured', '').map((item) => item.name)).toEqual(['Stripe', 'Notion']);
  });

  it.each([
    ['Finance', '', ['Stripe']],
    ['All', 'ANTHROPIC', ['Memory']],
    ['Communication', 'mail', ['Email (SMTP/IMAP)', 'Gmail']],
    ['Developer', 'zzz', []],
  ] as const)('%s with %j', (category, search, names) => {
    expect(marketplaceListing([], category, search).map((item) => item.name)).toEqual(names);
  });

  it('runs one exact published version of every package', () => {
    for (const item of MARKETPLACE) {
      expect(item.args[0]).toBe('-y');
      expect(item.args[1]).toMatch(/^(@[a-z0-9-]+\/)?[a-z0-9.-]+@\d+\.\d+\.\d+$/);
    }
    expect(MARKETPLACE.find((item) => item.id === 'stripe-mcp')?.args).toEqual(['-y', '@stripe/mcp@0.3.3', '--tools=all']);
  });

  it('adds an entry switched off, its credentials secure keys without values', () => {
    const stripe = MARKETPLACE.find((item) => item.id === 'stripe-mcp');
    if (!stripe) throw new Error('no Stripe entry');
    expect(marketplaceServer(stripe)).toMatchObject({
      id: 'stripe-mcp',
      enabled: false,
      source: 'marketplace',
      envVars: { STRIPE_SECRET_KEY: '' },
      secureKeys: ['STRIPE_SECRET_KEY'],
      category: 'Finance',
    });
  });
});
