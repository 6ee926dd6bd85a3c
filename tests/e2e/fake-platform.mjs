// A small stand-in for the Torvan account service on 127.0.0.1, for the browser test against
// the real back end: password sign-in with a one-time code, code checks and resends, token
// refresh and device registration. Every request is recorded.
import { createServer } from 'node:http';

export const ACCOUNT = {
  email: 'owner@example.com',
  password: 'correct horse',
  otp: '123456',
  user: { id: 42, email: 'owner@example.com', first_name: 'Ada', last_name: 'Lovelace' },
};

export async function startFakePlatform(port = 0) {
  const requests = [];
  const access = new Set();
  const refresh = new Set();
  let serial = 0;
  let pendingEmail = null;
  const token = (kind) => `${kind}-${++serial}`;
  const pair = (valid) => {
    const a = token(valid ? 'access' : 'unconfirmed-access');
    const r = token(valid ? 'refresh' : 'unconfirmed-refresh');
    if (valid) {
      access.add(a);
      refresh.add(r);
    }
    return { access_token: a, refresh_token: r };
  };

  function reply(request, body) {
    let data = {};
    try {
      data = body === '' ? {} : JSON.parse(body);
    } catch {
      data = {};
    }
    const path = new URL(request.url, 'http://127.0.0.1').pathname;
    const bearer = (request.headers.authorization ?? '').replace(/^Bearer /, '');
    requests.push({ method: request.method, path, body: data });
    if (request.method !== 'POST') return access.has(bearer) ? [404, { detail: 'Not found.' }] : [401, { detail: 'Given token not valid for any token type' }];
    switch (path) {
      case '/api/auth/token/':
        if (data.username !== ACCOUNT.email || data.password !== ACCOUNT.password) return [401, { error: 'Invalid email or password.' }];
        pendingEmail = ACCOUNT.email;
        return [200, { ...pair(false), user: null, otpRequired: true }];
      case '/api/users/verify-otp/':
        if (pendingEmail === null || data.username !== pendingEmail || data.otp !== ACCOUNT.otp) return [400, { error: 'Invalid or expired code.' }];
        pendingEmail = null;
        return [200, { ...pair(true), user: ACCOUNT.user }];
      case '/api/users/resend-otp/':
        if (pendingEmail === null || data.username !== pendingEmail) return [400, { error: 'No code is waiting for this address.' }];
        return [200, { detail: 'A new code was sent.' }];
      case '/api/auth/token/refresh/': {
        if (!refresh.has(data.refresh)) return [401, { detail: 'Token is invalid or expired', code: 'token_not_valid' }];
        const next = token('access');
        access.add(next);
        return [200, { access: next }];
      }
      default:
        if (!access.has(bearer)) return [401, { detail: 'Given token not valid for any token type' }];
        if (path === '/api/qir/devices/register/') return [201, { registered: data.device_id ?? '' }];
        if (path === '/api/qir/devices/deactivate/') return [200, { deactivated: data.device_id ?? '' }];
        return [404, { detail: 'Not found.' }];
    }
  }

  const server = createServer((request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      const [status, body] = reply(request, Buffer.concat(chunks).toString('utf8'));
      response.writeHead(status, { 'Content-Type': 'application/json' });
      response.end(JSON.stringify(body));
    });
  });
  await new Promise((done) => server.listen(port, '127.0.0.1', done));
  return {
    requests,
    count: (path) => requests.filter((r) => r.path === path).length,
    close: () => new Promise((done) => server.close(() => done())),
  };
}
