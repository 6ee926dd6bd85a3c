// Dictation into the composer through the webview's own speech recognition: the text typed
// before it starts stays in front, final results replace the dictated part, interim results
// show after it, and two seconds without a new result after a final one end it.

interface RecognitionResult {
  isFinal: boolean;
  0: { transcript: string };
}
interface RecognitionEvent {
  resultIndex: number;
  results: ArrayLike<RecognitionResult>;
}
interface Recognition {
  lang: string;
  continuous: boolean;
  interimResults: boolean;
  onresult: ((event: RecognitionEvent) => void) | null;
  onerror: ((event: { error: string }) => void) | null;
  onend: (() => void) | null;
  start: () => void;
  stop: () => void;
}
type RecognitionConstructor = new () => Recognition;

export const DICTATION_TEXTS = {
  unavailable: 'Voice dictation is unavailable in this preview. Use the installed QIR app or type your message.',
  added: 'Dictation added to your draft. Review it, then press Send.',
  blocked: 'Microphone access is blocked. Allow QIR in Windows or macOS privacy settings, then restart QIR.',
  network: 'Voice dictation could not reach the speech service. Check your connection and try again.',
  stopped: (error: string) => `Voice dictation stopped (${error}). Your typed draft is still here.`,
};

export function recognitionConstructor(): RecognitionConstructor | null {
  const w = window as unknown as { SpeechRecognition?: RecognitionConstructor; webkitSpeechRecognition?: RecognitionConstructor };
  return w.SpeechRecognition ?? w.webkitSpeechRecognition ?? null;
}

export interface DictationCallbacks {
  setText: (text: string) => void;
  toast: (message: string, type: 'success' | 'error' | 'warning', duration: number) => void;
  ended: () => void;
}

/** Starts dictation after `prefix`; answers the stop function, or null when unavailable. */
export function startDictation(prefix: string, callbacks: DictationCallbacks): (() => void) | null {
  const Ctor = recognitionConstructor();
  if (!Ctor) return null;
  const recognition = new Ctor();
  recognition.lang = 'en-US';
  recognition.continuous = true;
  recognition.interimResults = true;
  const lead = prefix === '' ? '' : `${prefix} `;
  let finalText = '';
  let silence: ReturnType<typeof setTimeout> | null = null;
  recognition.onresult = (event) => {
    let interim = '';
    for (let i = event.resultIndex; i < event.results.length; i++) {
      const result = event.results[i];
      if (!result) continue;
      if (result.isFinal) finalText += result[0].transcript;
      else interim += result[0].transcript;
    }
    callbacks.setText(`${lead}${finalText}${interim}`.trimEnd());
    if (silence) clearTimeout(silence);
    if (interim === '' && finalText !== '') silence = setTimeout(() => recognition.stop(), 2000);
  };
  recognition.onerror = (event) => {
    if (event.error === 'no-speech' || event.error === 'aborted') return;
    if (event.error === 'not-allowed') callbacks.toast(DICTATION_TEXTS.blocked, 'error', 6500);
    else if (event.error === 'network') callbacks.toast(DICTATION_TEXTS.network, 'error', 5500);
    else callbacks.toast(DICTATION_TEXTS.stopped(event.error), 'error', 5500);
  };
  recognition.onend = () => {
    if (silence) clearTimeout(silence);
    if (finalText.trim() !== '') callbacks.toast(DICTATION_TEXTS.added, 'success', 3500);
    callbacks.ended();
  };
  recognition.start();
  return () => recognition.stop();
}
