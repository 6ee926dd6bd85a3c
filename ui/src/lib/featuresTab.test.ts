import { describe, expect, it } from 'vitest';
import {
  canCreateVoiceprint,
  cloudTokenEstimate,
  ENROLMENT_IDLE,
  enrolmentAfterEvent,
  featureBanner,
  groupedVoices,
  MONITOR_DEFAULTS,
  modelInstalled,
  monitorConfigOf,
  monitorSwitchedOff,
  phraseTicked,
  pronunciationToAdd,
  protectionsOf,
  protectionWords,
  radarIntervalOf,
  recordButton,
  spendThresholdOf,
  unlockText,
  weakens,
  workWithMeNote,
  type Enrolment,
  type ProtectedKey,
} from './featuresTab';

describe('voice enrolment', () => {
  it.each([
    [0, 'Record Sample 1', false, false],
    [4, 'Record Sample 5', false, false],
    [5, 'Record Sample 6', true, true],
  ])('with %d samples the button reads %j (disabled %s), voice profile offered: %s', (count, label, disabled, create) => {
    expect(recordButton(count, ENROLMENT_IDLE)).toEqual({ label, disabled });
    expect(canCreateVoiceprint(count)).toBe(create);
  });

  it('ticks phrase n once n samples exist', () => {
    expect([1, 2, 3, 4, 5].map((n) => phraseTicked(n, 3))).toEqual([true, true, true, false, false]);
  });

  it('follows the profile events: recording counts down, done reloads, an error re-enables recording, the voiceprint enrols', () => {
    const recording: Enrolment = { status: 'recording', message: '', countdown: 3 };
    expect(recordButton(2, recording)).toEqual({ label: 'Recording... 3s', disabled: true });
    expect(enrolmentAfterEvent(ENROLMENT_IDLE, { type: 'status', text: 'recording' }).enrolment.status).toBe('recording');
    const done = enrolmentAfterEvent(recording, { type: 'status', text: 'recording_done' });
    expect(done).toMatchObject({ enrolment: { status: 'idle' }, reload: true, enrolled: false });
    const failed = enrolmentAfterEvent(recording, { type: 'error', text: 'No microphone found' });
    expect(failed.enrolment).toEqual({ status: 'error', message: 'No microphone found', countdown: 0 });
    expect(recordButton(2, failed.enrolment)).toEqual({ label: 'Record Sample 3', disabled: false });
    expect(enrolmentAfterEvent(recording, { type: 'error' }).enrolment.message).toBe('Unknown error');
    expect(enrolmentAfterEvent({ status: 'creating', message: '', countdown: 0 }, { type: 'status', text: 'voiceprint_created' })).toMatchObject({ enrolment: { status: 'done' }, enrolled: true });
    expect(enrolmentAfterEvent(recording, { type: 'other' }).enrolment).toBe(recording);
  });

  it.each([
    ['Torvan', 'tor-vahn', ['Torvan', 'tor-vahn']],
    ['  Torvan ', ' tor-vahn  ', ['Torvan', 'tor-vahn']],
    ['Torvan', '   ', null],
    ['', 'tor-vahn', null],
  ])('a pronunciation %j → %j adds %j', (word, spoken, pair) => {
    expect(pronunciationToAdd(word, spoken)).toEqual(pair);
  });

  it('groups the voices by accent and gender, leaving empty groups out', () => {
    const voices = [
      { id: 'bf_emma', sid: 21, name: 'Emma', gender: 'Female', accent: 'British' },
      { id: 'af_heart', sid: 3, name: 'Heart', gender: 'Female', accent: 'American' },
      { id: 'am_adam', sid: 11, name: 'Adam', gender: 'Male', accent: 'American' },
    ];
    expect(groupedVoices(voices).map((g) => [g.label, g.voices.map((v) => v.name)])).toEqual([
      ['American Female', ['Heart']],
      ['American Male', ['Adam']],
      ['British Female', ['Emma']],
    ]);
  });
});

describe('Work With Me', () => {
  it.each([
    [15, 444],
    [5, 1332],
    [60, 111],
  ])('at %d s cloud analysis uses about %dK tokens an hour', (interval, thousands) => {
    expect(cloudTokenEstimate(interval)).toBe(thousands);
  });

  it.each([
    ['qwen3.5:9b', [{ name: 'qwen3.5:latest' }], true],
    ['moondream:latest', [{ name: 'moondream' }], true],
    ['qwen3:8b', [{ name: 'qwen3.5:8b' }], false],
    ['gemma4:12b', [], false],
  ])('%s counts as installed among %j: %s', (id, models, installed) => {
    expect(modelInstalled(id, models)).toBe(installed);
  });

  it('names the Linux cause of a missing screen capture, and the processing otherwise', () => {
    expect(workWithMeNote('local', true, 'linux')).toMatch(/no display, or the screen capture was refused/);
    expect(workWithMeNote('local', true, 'linux')).not.toMatch(/System Settings/);
    expect(workWithMeNote('cloud', false, 'linux')).toMatch(/^Screenshots are sent to your configured cloud API/);
  });
});

describe('protections', () => {
  const read = (values: Record<string, string>) => protectionsOf((key) => values[key] ?? null);

  it.each([
    [{}, { adversarial_audit_enabled: false, sensitive_auth_enabled: true, voice_auth_enabled: false, auto_lock_minutes: 0 }],
    [{ sensitive_auth_enabled: 'false', adversarial_audit_enabled: 'true', auto_lock_minutes: '15' }, { adversarial_audit_enabled: true, sensitive_auth_enabled: false, voice_auth_enabled: false, auto_lock_minutes: 15 }],
    [{ sensitive_auth_enabled: 'yes', voice_auth_enabled: 'true', auto_lock_minutes: 'soon' }, { adversarial_audit_enabled: false, sensitive_auth_enabled: true, voice_auth_enabled: true, auto_lock_minutes: 0 }],
  ])('%j reads as %j', (values, shown) => {
    expect(read(values)).toEqual(shown);
  });

  it.each<[string, ProtectedKey, Record<string, string>, boolean | number, boolean]>([
    ['idle lock 5 to 1', 'auto_lock_minutes', { auto_lock_minutes: '5' }, 1, false],
    ['idle lock Never to 5', 'auto_lock_minutes', {}, 5, false],
    ['idle lock 5 to 15', 'auto_lock_minutes', { auto_lock_minutes: '5' }, 15, true],
    ['idle lock 5 to Never', 'auto_lock_minutes', { auto_lock_minutes: '5' }, 0, true],
    ['sensitive approvals off when never saved', 'sensitive_auth_enabled', {}, false, true],
    ['sensitive approvals on again', 'sensitive_auth_enabled', { sensitive_auth_enabled: 'false' }, true, false],
    ['self-audit on', 'adversarial_audit_enabled', {}, true, false],
    ['voice authentication off', 'voice_auth_enabled', { voice_auth_enabled: 'true' }, false, true],
  ])('%s asks the owner: %s', (_what, key, values, next, asks) => {
    expect(weakens(key, read(values), next)).toBe(asks);
  });

  it('uses the platform words for the device-owner check', () => {
    const linux = protectionWords('linux');
    expect(linux.sensitiveTitle).toBe('Confirm sensitive approvals with your password');
    expect(Object.values(linux).join(' ')).not.toMatch(/Touch ID|Mac/);
    expect(protectionWords('mac').sensitiveTitle).toBe('Touch ID for sensitive approvals');
    expect(unlockText(true, 'password', 'linux')).toBe('Unlock with your password');
    expect(unlockText(true, 'touch_id', 'mac')).toBe('Unlock with Touch ID or your Mac password');
    expect(unlockText(false, 'password', 'linux')).toBe('Unavailable — this device has no biometric or password check QIR can use');
  });
});

describe('monitoring and the radar', () => {
  it('switching monitoring off before anything was saved sends the defaults, not enabled', () => {
    expect(monitorSwitchedOff(monitorConfigOf(null))).toEqual({ enabled: false, interval_hours: 1, platforms: [], spend_threshold: 500, auto_pause_enabled: false });
    expect(monitorSwitchedOff({ ...MONITOR_DEFAULTS, enabled: true, platforms: ['meta-ads'] })).toMatchObject({ enabled: false, platforms: ['meta-ads'] });
  });

  it('reads a stored configuration leniently', () => {
    expect(monitorConfigOf({ enabled: true, interval_hours: 8, platforms: ['google-ads', 'tiktok'], spend_threshold: 'x', auto_pause_enabled: true })).toEqual({
      enabled: true,
      interval_hours: 8,
      platforms: ['google-ads'],
      spend_threshold: 500,
      auto_pause_enabled: true,
    });
  });

  it.each([
    ['250.5', 250.5],
    ['abc', 0],
    ['', 0],
  ])('a threshold typed %j is %d', (text, value) => {
    expect(spendThresholdOf(text)).toBe(value);
  });

  it.each([
    ['24', 24],
    ['0', 1],
    ['500', 168],
    ['x', 24],
  ])('a radar interval typed %j is %d hours', (text, hours) => {
    expect(radarIntervalOf(text)).toBe(hours);
  });
});

describe('the closing banner', () => {
  const none = { talkMode: false, codeMode: false, workWithMe: false, monitoring: false, selfAudit: false, voiceAuth: false };
  it.each([
    [none, 'neutral', 'Optional desktop features are available', '0 optional features are active.'],
    [{ ...none, selfAudit: true }, 'neutral', 'Desktop feature controls are configured', '1 optional feature is active.'],
    [{ ...none, codeMode: true, monitoring: true, voiceAuth: true }, 'ready', 'Desktop feature controls are configured', '3 optional features are active.'],
  ])('%j is %s: %j, %j', (flags, tone, title, description) => {
    expect(featureBanner(flags, 20)).toEqual({
      tone,
      title,
      description,
      detail: 'Screen awareness checks every 20 seconds when Work With Me is enabled. Changes are stored on this computer; save failures appear as alerts.',
    });
  });
});
