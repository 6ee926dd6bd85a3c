import { describe, expect, it } from 'vitest';
import { brandOf, projectType } from './spaceProject';

describe('the QIR Space preview', () => {
  it.each([
    ['Untitled project', 'YOUR BRAND'],
    ['Northwind Studio', 'NORTHWIND STUDIO'],
    ['  ', 'YOUR BRAND'],
  ])('the project %j shows the brand %j', (name, brand) => {
    expect(brandOf(name)).toBe(brand);
  });

  it('each type has its own copy', () => {
    expect(projectType('landing')).toMatchObject({ name: 'Landing page', title: 'Make room for better work.', action: 'Reserve yours' });
  });
});
