import { describe, expect, it } from 'vitest';
import { adminAddressAllowed, backspaceTarget, codeComplete, distributeCode, emptyCode, isMakerAddress, resendLabel, typeIntoBox } from './otpCode';

const boxes = (text: string) => [...text.padEnd(6, ' ')].map((c) => (c === ' ' ? '' : c));

describe('the one-time code boxes', () => {
  it.each([
    ['a paste broken by a space and a dash fills all six', '', '12 3-456', '123456', 5],
    ['at most six digits are taken', '', '1234567890', '123456', 5],
    ['a short paste keeps the boxes after it', '  9999', '12', '129999', 2],
    ['a one-digit paste focuses the second box', '', '7', '7', 1],
  ])('%s', (_name, before, text, after, focus) => {
    expect(distributeCode(boxes(before), text)).toEqual({ digits: boxes(after), focus });
  });

  it('ignores a paste without digits', () => {
    expect(distributeCode(boxes('12'), 'abc - ')).toBeNull();
  });

  it.each([
    ['a digit fills the box and moves on', '', 0, '4', '4', 1],
    ['the last character typed is kept', '13', 1, '35', '15', 2],
    ['the sixth box keeps the focus', '12345', 5, '6', '123456', null],
    ['autofill into the first box distributes', '', 0, '654321', '654321', 5],
    ['clearing a box leaves the focus', '12', 1, '', '1', null],
  ] as const)('%s', (_name, before, index, value, after, focus) => {
    expect(typeIntoBox(boxes(before), index, value)).toEqual({ digits: boxes(after), focus });
  });

  it('leaves a box unchanged when a letter is typed', () => {
    expect(typeIntoBox(boxes('1'), 1, 'a')).toBeNull();
    expect(typeIntoBox(boxes('1'), 0, '1a')).toBeNull();
  });

  it.each([
    ['an empty fourth box moves to the third', '123', 3, 2],
    ['a filled box deletes in place', '1234', 3, null],
    ['the first box goes nowhere', '', 0, null],
  ] as const)('backspace: %s', (_name, before, index, target) => {
    expect(backspaceTarget(boxes(before), index)).toBe(target);
  });

  it('is complete only with six digits', () => {
    expect(codeComplete(boxes('123456'))).toBe(true);
    expect(codeComplete(boxes('12345'))).toBe(false);
    expect(codeComplete(emptyCode())).toBe(false);
  });

  it('labels the resend button with the seconds left', () => {
    expect(resendLabel(60)).toBe('Resend in 60s');
    expect(resendLabel(1)).toBe('Resend in 1s');
    expect(resendLabel(0)).toBe('Resend code');
  });
});

describe('addresses of the maker', () => {
  it.each([
    ['dev@torvan.ai', true, true],
    ['Dev@TORVAN.AI', false, true],
    ['dev@torvan.ai.evil.com', false, false],
    ['dev@nottorvan.ai', false, false],
    ['dev@example.com', false, false],
  ])('%s: advanced options %s, admin sign-in %s', (email, advanced, admin) => {
    expect(isMakerAddress(email)).toBe(advanced);
    expect(adminAddressAllowed(email)).toBe(admin);
  });
});
