// The maker's platform on the web: where the account lives and where inbound webhooks land.
export const PLATFORM_ADDRESS = 'https://torvan.ai';
