// Pairing QIR Mobile, its end-to-end encryption, and whether the phone may approve requests
// made here. Trusting a phone and letting it approve widen trust: the device owner confirms
// them in the back end. Unpairing and dismissing narrow it and never ask.
import { useEffect, useState } from 'react';
import { defaultReplacement, EMPTY_PAIRING, localDate, type PairedPhone, type PairingOffer, type PairingState } from '../../lib/phonePairing';
import { isDesktopShell } from '../../platform/bridge';
import { changeSecuritySetting, ownerCheck } from '../../platform/ownerCheck';
import { WORDS } from '../../platform/platform';
import { prefixedRefusal, refusalText } from '../../platform/preview';
import { phonePairingStore, settingValueStore } from '../../stores/liveOnDemand';
import { OwnerCheckNotice, Refusal, Section } from './parts';

const TRUST_ACTION = 'trust the phone';
const APPROVE_ACTION = 'let your phone approve requests made on this computer';

function failureOr(error: unknown, fallback: string): string {
  return error instanceof Error || typeof error === 'string' ? refusalText(error) : fallback;
}

interface OfferProps {
  offer: PairingOffer;
  paired: readonly PairedPhone[];
  replaces: string | null;
  busy: boolean;
  onReplace: (fingerprint: string | null) => void;
  onDismiss: () => void;
  onTrust: () => void;
}

function Offer({ offer, paired, replaces, busy, onReplace, onDismiss, onTrust }: OfferProps) {
  const upgrade = offer.upgrade === true;
  const code = offer.pairing_code ?? null;
  const others = upgrade ? [] : paired.filter((phone) => phone.fingerprint !== offer.fingerprint);
  return (
    <li className="rounded-lg border border-qir-border p-3" data-testid="phone-pair-offer">
      {code !== null ? (
        <>
          <p className="text-sm text-qir-text">
            {upgrade ? 'Your paired phone wants to turn on end-to-end encryption. Pairing code:' : 'A phone wants to pair. Pairing code:'}
          </p>
          <p className="my-1 font-mono text-lg font-semibold text-qir-text" data-testid="phone-pairing-code">
            {code}
          </p>
          <p className="text-sm text-qir-text-muted">
            {upgrade
              ? `Named “${offer.label}”. Compare the code: check that QIR Mobile shows exactly this code, then confirm on the phone. Nothing is needed here.`
              : `Named “${offer.label}”. Compare the code: trust it only if QIR Mobile shows exactly this code. It is new for every pairing.`}
          </p>
          <p className="mt-1 font-mono text-xs text-qir-text-muted" data-testid="phone-fingerprint">
            Key fingerprint {offer.fingerprint}
          </p>
          {!upgrade && (
            <p className="mt-1 text-sm text-qir-text" data-testid="phone-offer-e2e" data-state={offer.confirmed ? 'confirmed' : 'waiting'}>
              {offer.confirmed ? 'The phone confirmed this code. Trust it here to finish pairing.' : 'Waiting for phone to confirm code'}
            </p>
          )}
        </>
      ) : (
        <>
          <p className="text-sm text-qir-text">A phone wants to pair. Fingerprint:</p>
          <p className="my-1 font-mono text-sm font-semibold text-qir-text" data-testid="phone-fingerprint">
            {offer.fingerprint}
          </p>
          <p className="text-sm text-qir-text-muted">Named “{offer.label}”. Trust it only if your phone shows exactly this fingerprint.</p>
        </>
      )}
      {others.map((phone) => (
        <label key={phone.fingerprint} className="mt-2 flex items-center gap-2 text-sm text-qir-text" data-testid="phone-replaces">
          <input type="checkbox" checked={replaces === phone.fingerprint} onChange={(event) => onReplace(event.target.checked ? phone.fingerprint : null)} />
          Replaces {phone.label}
        </label>
      ))}
      <div className="mt-3 flex gap-2">
        <button type="button" className="qir-text-button" onClick={onDismiss}>
          Dismiss
        </button>
        {!upgrade && (
          <button type="button" className="qir-secondary-button" disabled={busy || (code !== null && offer.confirmed !== true)} onClick={onTrust}>
            Trust this phone…
          </button>
        )}
      </div>
    </li>
  );
}

function Paired({ phone, busy, onRotate, onUnpair }: { phone: PairedPhone; busy: boolean; onRotate: () => void; onUnpair: () => void }) {
  const paired = localDate(phone.paired_at);
  const rotated = localDate(phone.e2e?.rotated_at ?? null);
  const state = phone.e2e?.state;
  return (
    <li className="rounded-lg border border-qir-border p-3" data-testid="phone-paired">
      <p className="text-sm font-medium text-qir-text">{phone.label}</p>
      <p className="font-mono text-xs text-qir-text-muted">
        {phone.fingerprint}
        {paired !== null && ` · Paired ${paired}`}
      </p>
      {phone.e2e && (
        <div className="mt-1 flex items-center gap-2 text-sm text-qir-text" data-testid="phone-e2e" data-state={state}>
          {state === 'active' && (
            <>
              <span>
                End-to-end encryption: Active{rotated !== null && ` · keys rotated ${rotated}`}
              </span>
              <button type="button" className="qir-text-button" disabled={busy} onClick={onRotate}>
                Rotate keys now
              </button>
            </>
          )}
          {state === 'waiting' && <span>Waiting for phone to confirm code</span>}
          {state !== 'active' && state !== 'waiting' && <span>Not end-to-end encrypted yet. Pair again from QIR Mobile to turn it on.</span>}
        </div>
      )}
      <button type="button" className="qir-text-button mt-2" disabled={busy} onClick={onUnpair}>
        Unpair
      </button>
    </li>
  );
}

export function PhoneApprovals() {
  const [state, setState] = useState<PairingState>(EMPTY_PAIRING);
  // The user's replacement choice per offer; an offer the user has not touched takes the default.
  const [choices, setChoices] = useState<Record<string, string | null>>({});
  const [busy, setBusy] = useState(false);
  const [trusting, setTrusting] = useState(false);
  const [approving, setApproving] = useState(false);
  const [approves, setApproves] = useState(false);
  const [alert, setAlert] = useState('');
  const [status, setStatus] = useState('');

  const reload = async () => {
    try {
      const next = await phonePairingStore.getState().pairing();
      if (next) setState(next);
    } catch {
      // A failed read keeps what is shown.
    }
  };

  useEffect(() => {
    if (!isDesktopShell()) return;
    const timer = setTimeout(() => void reload(), 0);
    const off = phonePairingStore.getState().onChange(() => void reload());
    void settingValueStore
      .getState()
      .value('phone_approves_desktop')
      .then((value) => setApproves(value === 'true'))
      .catch(() => undefined);
    return () => {
      clearTimeout(timer);
      off();
    };
  }, []);

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setAlert('');
    setStatus('');
    try {
      await work();
    } finally {
      setBusy(false);
      await reload();
    }
  };

  const replacementOf = (offer: PairingOffer) => (offer.id in choices ? (choices[offer.id] ?? null) : defaultReplacement(offer, state.paired));

  const trust = (offer: PairingOffer) =>
    run(async () => {
      const replaces = replacementOf(offer);
      setTrusting(true);
      try {
        await ownerCheck(null, () => phonePairingStore.getState().confirm(offer.id, replaces));
      } catch (error) {
        setAlert(prefixedRefusal('The phone was not paired.', failureOr(error, 'The change was refused.')));
      } finally {
        setTrusting(false);
      }
    });

  const dismiss = (offer: PairingOffer) =>
    run(() =>
      phonePairingStore
        .getState()
        .dismiss(offer.id)
        .catch(() => undefined),
    );

  const rotate = (phone: PairedPhone) =>
    run(async () => {
      try {
        await phonePairingStore.getState().rotateKeys(phone.fingerprint);
        setStatus('New keys requested. The rotation completes when your phone answers.');
      } catch (error) {
        setAlert(failureOr(error, 'The keys could not be rotated.'));
      }
    });

  const unpair = (fingerprint: string) =>
    run(async () => {
      try {
        await phonePairingStore.getState().unpair(fingerprint);
      } catch (error) {
        setAlert(failureOr(error, 'The phone could not be unpaired.'));
      }
    });

  const toggleApproves = async (on: boolean) => {
    setBusy(true);
    setAlert('');
    if (on) setApproving(true);
    try {
      const result = await changeSecuritySetting('phone_approves_desktop', on ? 'true' : 'false', on ? APPROVE_ACTION : undefined);
      if (result.ok) setApproves(on);
      else setAlert(prefixedRefusal('Not changed.', result.error));
    } finally {
      setApproving(false);
      setBusy(false);
    }
  };

  const empty = state.offers.length === 0 && state.paired.length === 0;
  return (
    <Section title="Phone approvals" id="settings-phone" testId="phone-approvals-section">
      <p className="mt-1 text-sm text-qir-text-muted">
        A paired iPhone can approve actions that need {WORDS.deviceCheck} here, using Face ID and a key that never leaves the phone. Jobs and approvals between it and this
        computer are end-to-end encrypted with keys only the two devices hold. To pair, open QIR Mobile → Settings → Pair with your computer, then check that the code below
        matches the one on the phone.
      </p>
      {!state.readable && (
        <div role="alert" className="mt-3 flex items-center gap-3 text-sm text-qir-danger">
          <span>The paired-phone list could not be read, so no phone is trusted.</span>
          <button type="button" className="qir-secondary-button" disabled={busy} onClick={() => void unpair('')}>
            Reset it
          </button>
        </div>
      )}
      {state.offers.length > 0 && (
        <ul className="mt-3 flex flex-col gap-2" aria-label="Pairing requests">
          {state.offers.map((offer) => (
            <Offer
              key={offer.id}
              offer={offer}
              paired={state.paired}
              replaces={replacementOf(offer)}
              busy={busy}
              onReplace={(fingerprint) => setChoices((previous) => ({ ...previous, [offer.id]: fingerprint }))}
              onDismiss={() => void dismiss(offer)}
              onTrust={() => void trust(offer)}
            />
          ))}
        </ul>
      )}
      {state.paired.length > 0 && (
        <ul className="mt-3 flex flex-col gap-2" aria-label="Paired phones">
          {state.paired.map((phone) => (
            <Paired key={phone.fingerprint} phone={phone} busy={busy} onRotate={() => void rotate(phone)} onUnpair={() => void unpair(phone.fingerprint)} />
          ))}
        </ul>
      )}
      {empty && <p className="mt-3 text-sm text-qir-text-muted">No phone is paired. Actions that need {WORDS.deviceCheck} can only be approved on this computer.</p>}
      {state.paired.length > 0 && (
        <div className="mt-3">
          <label className="flex items-center gap-2 text-sm font-medium text-qir-text">
            <input type="checkbox" data-testid="phone-approves-desktop" checked={approves} disabled={busy} onChange={(event) => void toggleApproves(event.target.checked)} />
            Let my phone approve requests made on this computer when I&apos;m away
          </label>
          <p className="mt-1 text-xs text-qir-text-muted">
            Off: a request is approved where it was made (chats here, jobs on your phone). On: a request made here that waits 30 seconds is also sent to your paired phone
            for Face ID.
          </p>
        </div>
      )}
      <OwnerCheckNotice action={trusting ? TRUST_ACTION : approving ? APPROVE_ACTION : null} />
      {status !== '' && (
        <p role="status" className="mt-3 text-sm text-qir-text">
          {status}
        </p>
      )}
      <Refusal text={alert} />
    </Section>
  );
}
