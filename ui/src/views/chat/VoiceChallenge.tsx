import { useEffect, useState } from 'react';
import { refusalText } from '../../platform/preview';
import type { ApprovalRequest } from '../../stores/approvals';
import { approvalStore } from '../../stores/live';
import { voiceProfileStore } from '../../stores/liveOnDemand';

type Phase = 'creating' | 'ready' | 'listening' | 'verifying' | 'success' | 'failed';

const PHASE_TEXT: Record<Exclude<Phase, 'failed'>, string> = {
  creating: 'Generating challenge...',
  ready: 'Press the button below, then speak the challenge phrase clearly.',
  listening: 'Listening...',
  verifying: 'Verifying speaker & phrase...',
  success: 'Verified',
};

const wait = (ms: number) => new Promise((done) => setTimeout(done, ms));

/** The spoken challenge a request needs before it may be approved. */
export function VoiceChallenge({ request, onClose }: { request: ApprovalRequest; onClose: () => void }) {
  const [phase, setPhase] = useState<Phase>('creating');
  const [challenge, setChallenge] = useState<{ id: string; text: string } | null>(null);
  const [failure, setFailure] = useState('');
  const [scores, setScores] = useState<{ speaker: number; phrase: number } | null>(null);

  const create = async () => {
    setPhase('creating');
    setScores(null);
    try {
      setChallenge(await voiceProfileStore.getState().createChallenge(request));
      setPhase('ready');
    } catch (error) {
      setFailure(refusalText(error));
      setPhase('failed');
    }
  };

  useEffect(() => {
    void create();
    // The challenge belongs to this request only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [request.id]);

  const cancel = () => {
    if (challenge) void voiceProfileStore.getState().cancelChallenge(challenge.id).catch(() => undefined);
    onClose();
  };

  const speak = async () => {
    if (!challenge) return;
    try {
      setPhase('listening');
      const profile = voiceProfileStore.getState();
      await profile.startCapture();
      await wait(4000);
      await profile.stopCapture();
      setPhase('verifying');
      const result = await profile.verifyChallenge(challenge.id);
      setScores({ speaker: Math.round(result.speakerSimilarity * 100), phrase: Math.round(result.phraseMatch * 100) });
      if (result.verified) {
        setPhase('success');
        await wait(800);
        await approvalStore.getState().approve(request.id);
        onClose();
      } else {
        setFailure(result.failureReason || 'Verification failed');
        setPhase('failed');
      }
    } catch (error) {
      setFailure(refusalText(error));
      setPhase('failed');
    }
  };

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/40" onPointerDown={(e) => e.target === e.currentTarget && cancel()}>
      <div role="dialog" aria-modal="true" aria-label="Voice Authentication" className="w-full max-w-md rounded-2xl border border-qir-border bg-qir-surface p-5">
        <div className="flex items-center">
          <h2 className="text-base font-semibold text-qir-text">Voice Authentication</h2>
          <button type="button" className="qir-text-button ml-auto" aria-label="Close" onClick={cancel}>
            ×
          </button>
        </div>
        <p className="mt-3 text-xs font-semibold text-qir-text-muted">Action Requiring Verification</p>
        <p className="text-sm text-qir-text">{request.description}</p>
        {challenge && (
          <>
            <p className="mt-3 text-xs font-semibold text-qir-text-muted">Say This Phrase Aloud</p>
            <p className="text-lg text-qir-text">“{challenge.text}”</p>
          </>
        )}
        <p className="mt-3 text-sm text-qir-text-muted" role="status">
          {phase === 'failed' ? failure : PHASE_TEXT[phase]}
        </p>
        {scores && (
          <p className="text-xs text-qir-text-muted">
            Speaker {scores.speaker}% · Phrase {scores.phrase}%
          </p>
        )}
        <div className="mt-4 flex gap-2">
          <button type="button" className="qir-secondary-button" onClick={cancel}>
            Cancel
          </button>
          {phase === 'failed' ? (
            <button type="button" className="qir-secondary-button" onClick={() => void create()}>
              Try Again
            </button>
          ) : (
            <button type="button" className="qir-secondary-button" disabled={phase !== 'ready'} onClick={() => void speak()}>
              Start Speaking
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
