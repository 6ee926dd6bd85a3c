// Talk mode and spoken answers, the voice profile that speaker verification checks against,
// and how QIR speaks: the on-device voice with its speed, pitch, volume and pronunciations, or
// the cloud voice, whose key the back end keeps in the vault.
import { Check, Volume2, X } from 'lucide-react';
import { useEffect, useId, useRef, useState } from 'react';
import {
  canCreateVoiceprint,
  ENROLMENT_IDLE,
  ENROLMENT_PHRASES,
  enrolmentAfterEvent,
  entriesText,
  groupedVoices,
  phraseTicked,
  pronunciationToAdd,
  RECORD_SECONDS,
  recordButton,
  TEST_SENTENCE,
  type Enrolment,
  type KokoroVoiceEntry,
  type VoiceSample,
} from '../../lib/featuresTab';
import { isNotAvailableYet } from '../../lib/notAvailable';
import { isDesktopShell, isUnbuilt } from '../../platform/bridge';
import { refusalText } from '../../platform/preview';
import { NotAvailable } from '../../controls/NotAvailable';
import { Switch } from '../../controls/Switch';
import { kokoroPlayer } from '../../stores/live';
import { speechVoiceStore, voiceProfileStore } from '../../stores/liveOnDemand';
import { kokoroVoiceOf, usePreferencesStore } from '../../stores/preferences';
import { Badge, Section } from './parts';

export const FIELD = 'rounded-md border border-qir-border bg-qir-canvas px-3 py-2 text-sm text-qir-text';
const switchLabel = (on: boolean, what: string) => `${on ? 'Disable' : 'Enable'} ${what}`;
/** A button of a one-of or on/off choice: the chosen one is outlined in gold. */
export const choiceClass = (chosen: boolean) => `rounded-lg border px-3 py-1.5 text-sm text-qir-text ${chosen ? 'border-qir-gold' : 'border-qir-border'}`;

function Message({ text, testId }: { text: string; testId: string }) {
  if (text === '') return null;
  return (
    <p role="status" className="mt-3 text-sm text-qir-text" data-testid={testId}>
      {text}
    </p>
  );
}

// ---- the voice profile ----

function VoiceProfile() {
  const enrolled = usePreferencesStore((s) => s.voiceProfileEnrolled);
  const [samples, setSamples] = useState<VoiceSample[]>([]);
  const [enrolment, setEnrolment] = useState<Enrolment>(ENROLMENT_IDLE);
  const [playingId, setPlayingId] = useState<string | null>(null);
  const [unbuilt, setUnbuilt] = useState<string | null>(isUnbuilt('voice_list_samples') ? 'voice_list_samples is not available yet.' : null);
  const countdown = useRef<ReturnType<typeof setInterval> | null>(null);
  const enrolmentRef = useRef(enrolment);
  enrolmentRef.current = enrolment;

  const stopCountdown = () => {
    if (countdown.current !== null) clearInterval(countdown.current);
    countdown.current = null;
  };

  const load = async () => {
    try {
      setSamples(await voiceProfileStore.getState().samples());
    } catch (error) {
      if (isNotAvailableYet(error)) setUnbuilt(refusalText(error));
      else console.warn('Failed to load voice samples:', refusalText(error));
    }
  };

  useEffect(() => {
    if (!isDesktopShell()) return;
    const timer = setTimeout(() => void load(), 0);
    const unlisten = voiceProfileStore.getState().onProfileEvent((payload) => {
      const effect = enrolmentAfterEvent(enrolmentRef.current, payload);
      if (effect.enrolment.status !== 'recording') stopCountdown();
      setEnrolment(effect.enrolment);
      if (effect.enrolled) usePreferencesStore.getState().setVoiceProfileEnrolled(true);
      if (effect.reload) void load();
    });
    return () => {
      clearTimeout(timer);
      unlisten();
      stopCountdown();
    };
  }, []);

  if (unbuilt !== null) return <NotAvailable title="Voice Profile" sentence={unbuilt} />;

  const record = async () => {
    stopCountdown();
    setEnrolment({ status: 'recording', message: '', countdown: RECORD_SECONDS });
    countdown.current = setInterval(() => {
      setEnrolment((current) => {
        const left = Math.max(0, current.countdown - 1);
        if (left === 0) stopCountdown();
        return { ...current, countdown: left };
      });
    }, 1000);
    try {
      await voiceProfileStore.getState().recordSample(RECORD_SECONDS);
    } catch (error) {
      stopCountdown();
      setEnrolment({ status: 'error', message: refusalText(error), countdown: 0 });
    }
  };

  const remove = async (id: string) => {
    try {
      await voiceProfileStore.getState().deleteSample(id);
      await load();
    } catch (error) {
      setEnrolment((current) => ({ ...current, message: `Failed to delete sample: ${refusalText(error)}` }));
    }
  };

  const play = async (id: string) => {
    setPlayingId(id);
    try {
      await voiceProfileStore.getState().playSample(id);
    } catch (error) {
      setEnrolment((current) => ({ ...current, message: `Playback failed: ${refusalText(error)}` }));
    } finally {
      setPlayingId(null);
    }
  };

  const create = async () => {
    setEnrolment({ status: 'creating', message: '', countdown: 0 });
    try {
      await voiceProfileStore.getState().createVoiceprint();
    } catch (error) {
      setEnrolment({ status: 'error', message: refusalText(error), countdown: 0 });
    }
  };

  const reset = async () => {
    try {
      await voiceProfileStore.getState().clearProfile();
      setSamples([]);
      usePreferencesStore.getState().setVoiceProfileEnrolled(false);
      setEnrolment(ENROLMENT_IDLE);
      await load();
    } catch (error) {
      setEnrolment((current) => ({ ...current, message: `Failed to clear profile: ${refusalText(error)}` }));
    }
  };

  const count = samples.length;
  const button = recordButton(count, enrolment);
  return (
    <div className="mt-4 rounded-lg border border-qir-border p-4" data-testid="voice-profile">
      <div className="flex items-center gap-2">
        <h3 className="text-sm font-semibold text-qir-text">Voice Profile</h3>
        {enrolled && <Badge tone="ok">Enrolled</Badge>}
      </div>
      <p className="mt-1 text-sm text-qir-text-muted">{enrolled ? 'QIR is trained to recognize your voice and will ignore other speakers' : 'Record samples so QIR only listens to you'}</p>
      {enrolled ? (
        <div className="mt-3 flex items-center gap-3">
          <p className="text-sm text-qir-text">{count} samples recorded</p>
          <button type="button" className="qir-secondary-button" onClick={() => void reset()}>
            Reset Profile
          </button>
        </div>
      ) : (
        <>
          <p className="mt-3 text-sm text-qir-text">Read each phrase aloud in a quiet room. Record all 5 samples for reliable verification.</p>
          <ol className="mt-2 flex flex-col gap-1" aria-label="Enrolment phrases">
            {ENROLMENT_PHRASES.map((phrase, index) => {
              const ticked = phraseTicked(index + 1, count);
              return (
                <li key={phrase} className="flex items-start gap-2 text-sm text-qir-text" data-testid="enrolment-phrase" data-ticked={ticked}>
                  <span aria-hidden="true" className="w-4 shrink-0 text-qir-success">
                    {ticked ? <Check size={14} /> : null}
                  </span>
                  <span>
                    “{phrase}”{ticked && <span className="sr-only"> (recorded)</span>}
                  </span>
                </li>
              );
            })}
          </ol>
          <div className="mt-3 flex flex-wrap gap-2">
            <button type="button" className="qir-secondary-button" disabled={button.disabled} onClick={() => void record()}>
              {button.label}
            </button>
            {canCreateVoiceprint(count) && (
              <button type="button" className="qir-secondary-button" disabled={enrolment.status === 'creating'} onClick={() => void create()}>
                {enrolment.status === 'creating' ? 'Creating Neural Voiceprint...' : 'Create Voice Profile'}
              </button>
            )}
          </div>
          {count > 0 && (
            <ul className="mt-3 flex flex-col gap-1" aria-label="Voice samples">
              {samples.map((sample) => (
                <li key={sample.id} className="flex items-center gap-2 text-sm" data-testid="voice-sample">
                  <span className="min-w-0 flex-1 truncate font-mono text-xs text-qir-text">{sample.filename}</span>
                  <button type="button" className="qir-text-button" disabled={playingId !== null} onClick={() => void play(sample.id)} aria-label={`Play ${sample.filename}`}>
                    {playingId === sample.id ? 'Playing...' : 'Play'}
                  </button>
                  <button type="button" className="qir-text-button" onClick={() => void remove(sample.id)} aria-label={`Delete ${sample.filename}`}>
                    Delete
                  </button>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
      <Message text={enrolment.message} testId="voice-profile-message" />
    </div>
  );
}

// ---- speech output ----

function KokoroOutput() {
  const sid = usePreferencesStore((s) => s.kokoroVoiceSid);
  const rate = usePreferencesStore((s) => s.voiceRate);
  const pitch = usePreferencesStore((s) => s.voicePitch);
  const volume = usePreferencesStore((s) => s.voiceVolume);
  const dictionary = usePreferencesStore((s) => s.pronunciationDictionary);
  const [voices, setVoices] = useState<KokoroVoiceEntry[]>([]);
  const [playing, setPlaying] = useState(false);
  const [message, setMessage] = useState('');
  const [unbuilt, setUnbuilt] = useState<string | null>(isUnbuilt('kokoro_speak') ? 'kokoro_speak is not available yet.' : null);
  const [word, setWord] = useState('');
  const [spoken, setSpoken] = useState('');
  const id = useId();

  useEffect(() => {
    if (!isDesktopShell()) return;
    let live = true;
    speechVoiceStore.getState().kokoroVoices().then(
      (list) => {
        if (live) setVoices(list);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  if (unbuilt !== null) return <NotAvailable title="On-device voice" sentence={unbuilt} />;

  const say = async (text: string) => {
    setPlaying(true);
    setMessage('');
    try {
      await kokoroPlayer.say(text, kokoroVoiceOf(usePreferencesStore.getState()));
    } catch (error) {
      if (isNotAvailableYet(error, 'kokoro_speak')) setUnbuilt(refusalText(error));
      else setMessage(refusalText(error));
    } finally {
      setPlaying(false);
    }
  };

  const chooseVoice = (value: number) => {
    usePreferencesStore.getState().setKokoroVoiceSid(value);
    void say(TEST_SENTENCE);
  };

  const add = () => {
    const pair = pronunciationToAdd(word, spoken);
    if (pair === null) return;
    usePreferencesStore.getState().setPronunciationEntry(pair[0], pair[1]);
    setWord('');
    setSpoken('');
  };

  const entries = Object.entries(dictionary);
  return (
    <div className="mt-3 flex flex-col gap-3" data-testid="kokoro-output">
      <label htmlFor={`${id}-voice`} className="text-xs font-medium text-qir-text">
        Voice
      </label>
      <select id={`${id}-voice`} className={FIELD} value={sid} onChange={(event) => chooseVoice(Number(event.target.value))}>
        {voices.length === 0 ? (
          <option value={3}>Heart (loading...)</option>
        ) : (
          groupedVoices(voices).map((group) => (
            <optgroup key={group.label} label={group.label}>
              {group.voices.map((voice) => (
                <option key={voice.sid} value={voice.sid}>
                  {voice.name}
                </option>
              ))}
            </optgroup>
          ))
        )}
      </select>
      <div className="flex items-center gap-3">
        <label htmlFor={`${id}-rate`} className="w-28 text-xs font-medium text-qir-text">
          Speed: {rate.toFixed(1)}x
        </label>
        <input id={`${id}-rate`} type="range" min={0.5} max={2} step={0.1} value={rate} className="flex-1" onChange={(event) => usePreferencesStore.getState().setVoiceRate(Number(event.target.value))} />
        <button type="button" className="qir-secondary-button" disabled={playing} onClick={() => void say(TEST_SENTENCE)}>
          {playing ? 'Playing...' : 'Test'}
        </button>
      </div>
      <div className="flex items-center gap-3">
        <label htmlFor={`${id}-pitch`} className="w-28 text-xs font-medium text-qir-text">
          Pitch: {pitch.toFixed(1)}x
        </label>
        <input id={`${id}-pitch`} type="range" min={0.7} max={1.4} step={0.05} value={pitch} className="flex-1" onChange={(event) => usePreferencesStore.getState().setVoicePitch(Number(event.target.value))} />
      </div>
      <div className="flex items-center gap-3">
        <label htmlFor={`${id}-volume`} className="w-28 text-xs font-medium text-qir-text">
          Volume: {Math.round(volume * 100)}%
        </label>
        <input id={`${id}-volume`} type="range" min={0.3} max={1.5} step={0.05} value={volume} className="flex-1" onChange={(event) => usePreferencesStore.getState().setVoiceVolume(Number(event.target.value))} />
      </div>
      <p className="text-xs text-qir-text-muted">Local AI voice — runs on-device, no data sent externally</p>
      <div className="rounded-lg border border-qir-border p-3" data-testid="pronunciation-dictionary">
        <div className="flex items-baseline gap-2">
          <h4 className="text-sm font-semibold text-qir-text">Pronunciation Dictionary</h4>
          <span className="text-xs text-qir-text-muted">{entriesText(entries.length)}</span>
        </div>
        <p className="text-xs text-qir-text-muted">Teach QIR how to pronounce specific words</p>
        {entries.length > 0 && (
          <ul className="mt-2 flex flex-col gap-1" aria-label="Pronunciations">
            {entries.map(([entryWord, entrySpoken]) => (
              <li key={entryWord} className="flex items-center gap-2 text-sm text-qir-text" data-testid="pronunciation-entry">
                <span className="font-medium">{entryWord}</span>
                <span aria-hidden="true">→</span>
                <span className="sr-only">is said as</span>
                <span className="flex-1">{entrySpoken}</span>
                <button type="button" className="qir-icon-button" title="Listen to pronunciation" aria-label={`Listen to pronunciation of ${entryWord}`} disabled={playing} onClick={() => void say(entrySpoken)}>
                  <Volume2 size={14} aria-hidden="true" />
                </button>
                <button type="button" className="qir-icon-button" aria-label={`Remove ${entryWord}`} onClick={() => usePreferencesStore.getState().removePronunciationEntry(entryWord)}>
                  <X size={14} aria-hidden="true" />
                </button>
              </li>
            ))}
          </ul>
        )}
        <div className="mt-2 flex flex-wrap items-end gap-2">
          <label className="flex flex-col text-xs font-medium text-qir-text">
            Word
            <input className={FIELD} placeholder="e.g. Torvan" value={word} onChange={(event) => setWord(event.target.value)} />
          </label>
          <label className="flex flex-col text-xs font-medium text-qir-text">
            Pronounce as
            <input className={FIELD} placeholder="e.g. tor-vahn" value={spoken} onChange={(event) => setSpoken(event.target.value)} />
          </label>
          <button type="button" className="qir-secondary-button" disabled={playing} onClick={() => spoken.trim() !== '' && void say(spoken.trim())}>
            Test
          </button>
          <button type="button" className="qir-secondary-button" onClick={add}>
            Add
          </button>
        </div>
      </div>
      <Message text={message} testId="speech-output-message" />
    </div>
  );
}

function ElevenLabsOutput() {
  const stored = usePreferencesStore((s) => s.elevenLabsApiKeyStored);
  const voiceId = usePreferencesStore((s) => s.elevenLabsVoiceId);
  const enrolled = usePreferencesStore((s) => s.voiceProfileEnrolled);
  const [typed, setTyped] = useState('');
  const [message, setMessage] = useState('');
  const [cloning, setCloning] = useState<'idle' | 'running' | 'done'>('idle');
  const id = useId();

  // The key leaves the page once, when the field is confirmed, and the field empties.
  const confirmKey = async () => {
    const key = typed.trim();
    if (key === '') return;
    setTyped('');
    const result = await usePreferencesStore.getState().storeElevenLabsKey(key);
    setMessage(result.ok ? '' : result.error);
  };

  const removeKey = async () => {
    const result = await usePreferencesStore.getState().removeElevenLabsKey();
    setMessage(result.ok ? '' : result.error);
  };

  const clone = async () => {
    if (!usePreferencesStore.getState().elevenLabsApiKeyStored) {
      setMessage('Enter your ElevenLabs API key first');
      return;
    }
    setCloning('running');
    setMessage('');
    try {
      const voiceId = await speechVoiceStore.getState().cloneVoice('QIR - My Voice');
      if (voiceId !== null) usePreferencesStore.getState().setElevenLabsVoiceId(voiceId);
      setCloning('done');
    } catch (error) {
      setCloning('idle');
      setMessage(refusalText(error));
    }
  };

  return (
    <div className="mt-3 flex flex-col gap-2" data-testid="elevenlabs-output">
      <label htmlFor={`${id}-key`} className="text-xs font-medium text-qir-text">
        API Key
      </label>
      <div className="flex items-center gap-2">
        <input
          id={`${id}-key`}
          type="password"
          autoComplete="off"
          className={`${FIELD} flex-1`}
          placeholder="sk_..."
          value={typed}
          onChange={(event) => setTyped(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter') void confirmKey();
          }}
          onBlur={() => void confirmKey()}
        />
        {stored && (
          <>
            <span className="text-xs text-qir-success" data-testid="elevenlabs-key-stored">
              Key stored
            </span>
            <button type="button" className="qir-text-button" onClick={() => void removeKey()}>
              Remove key
            </button>
          </>
        )}
      </div>
      {stored && (
        <>
          <label htmlFor={`${id}-voice`} className="text-xs font-medium text-qir-text">
            Voice ID
          </label>
          <input id={`${id}-voice`} className={FIELD} placeholder="Enter voice ID or clone your voice below" value={voiceId} onChange={(event) => usePreferencesStore.getState().setElevenLabsVoiceId(event.target.value)} />
          {enrolled ? (
            <div className="flex items-center gap-3">
              <button type="button" className="qir-secondary-button" disabled={cloning === 'running'} onClick={() => void clone()}>
                {cloning === 'running' ? 'Cloning...' : cloning === 'done' ? 'Voice Cloned' : 'Clone My Voice'}
              </button>
              <p className="text-xs text-qir-text-muted">Uploads your voice samples to ElevenLabs to create a custom voice</p>
            </div>
          ) : (
            <p className="text-xs text-qir-text-muted">Record voice samples above first, then you can clone your voice</p>
          )}
        </>
      )}
      <Message text={message} testId="elevenlabs-message" />
    </div>
  );
}

function SpeechOutput() {
  const provider = usePreferencesStore((s) => s.ttsProvider);
  return (
    <div className="mt-4 rounded-lg border border-qir-border p-4" data-testid="speech-output">
      <h3 className="text-sm font-semibold text-qir-text">TTS Provider</h3>
      <p className="mt-1 text-sm text-qir-text-muted">Choose how QIR speaks — local Kokoro voice or ElevenLabs</p>
      <div className="mt-2 flex gap-2" role="group" aria-label="TTS Provider">
        {(
          [
            ['kokoro', 'Kokoro (Local)'],
            ['elevenlabs', 'ElevenLabs'],
          ] as const
        ).map(([value, label]) => (
          <button key={value} type="button" className={choiceClass(provider === value)} aria-pressed={provider === value} onClick={() => usePreferencesStore.getState().setTtsProvider(value)}>
            {label}
          </button>
        ))}
      </div>
      {provider === 'elevenlabs' ? <ElevenLabsOutput /> : <KokoroOutput />}
    </div>
  );
}

export function TalkModeSection() {
  const talkMode = usePreferencesStore((s) => s.talkMode);
  const autoSpeak = usePreferencesStore((s) => s.autoSpeak);
  return (
    <Section title="Talk Mode" id="settings-talk-mode" testId="talk-mode-section">
      <div className="mt-1 flex items-start gap-3">
        <p className="flex-1 text-sm text-qir-text-muted">Voice input and output — speak to QIR, hear responses</p>
        <Switch checked={talkMode} label={switchLabel(talkMode, 'Talk Mode')} onChange={(on) => usePreferencesStore.getState().setTalkMode(on)} />
      </div>
      {talkMode && (
        <>
          <div className="mt-4 flex items-start gap-3">
            <div className="flex-1">
              <p className="text-sm font-medium text-qir-text">Auto-speak responses</p>
              <p className="text-sm text-qir-text-muted">QIR reads responses aloud when talk mode is active</p>
            </div>
            <Switch checked={autoSpeak} label={switchLabel(autoSpeak, 'automatic spoken responses')} onChange={(on) => usePreferencesStore.getState().setAutoSpeak(on)} />
          </div>
          <VoiceProfile />
          <SpeechOutput />
        </>
      )}
    </Section>
  );
}
