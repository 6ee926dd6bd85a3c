// Where a signed-in user lands: after sign-in, onboarding, or an address that names no route.
export const HOME_PATH = '/dashboard';
