// Product identity shown by the interface. The version comes from the interface's own
// package manifest, which is kept equal to the application's version.
import { version } from '../package.json';

export const PRODUCT_NAME = 'QIR Desktop';
export const APP_VERSION: string = version;
