// "Send Feedback": the category and the text go to the back end, which posts them with the app
// version, platform, device id and the signed-in e-mail. A failure keeps the text.
import { useState } from 'react';
import { feedbackStore } from '../../stores/liveOnDemand';
import { isNotAvailableYet } from '../../lib/notAvailable';
import { NotAvailable } from '../../controls/NotAvailable';
import { toast } from '../../stores/toasts';

const FEEDBACK_CATEGORIES = [
  { id: 'bug', label: 'Bug Report' },
  { id: 'feature', label: 'Feature Request' },
  { id: 'general', label: 'General' },
] as const;

type FeedbackCategory = (typeof FEEDBACK_CATEGORIES)[number]['id'];

const FEEDBACK_SENT = 'Feedback sent — thank you!';
const FEEDBACK_FAILED = 'Failed to send feedback — please try again.';
const FEEDBACK_NOTE = 'Feedback is sent with your app version, platform, device ID and account e-mail.';

export function FeedbackForm() {
  const [category, setCategory] = useState<FeedbackCategory>('general');
  const [message, setMessage] = useState('');
  const [sending, setSending] = useState(false);
  // The sentence of a build without the feedback command: shown in the form, not as a toast.
  const [unbuilt, setUnbuilt] = useState<string | null>(null);

  const send = async () => {
    const trimmed = message.trim();
    if (trimmed === '' || sending) return;
    setSending(true);
    try {
      await feedbackStore.getState().send(category, trimmed);
      toast(FEEDBACK_SENT, 'success');
      setMessage('');
      setUnbuilt(null);
    } catch (error) {
      if (isNotAvailableYet(error, 'send_feedback')) setUnbuilt(error instanceof Error ? error.message : String(error));
      else toast(FEEDBACK_FAILED, 'error');
    } finally {
      setSending(false);
    }
  };

  return (
    <section id="help-feedback" aria-labelledby="help-feedback-title" className="flex flex-col gap-3 rounded-xl border border-qir-border bg-qir-surface p-5" data-testid="help-feedback">
      <div>
        <h2 id="help-feedback-title" className="text-base font-semibold text-qir-text">
          Send Feedback
        </h2>
        <p className="text-sm text-qir-text-muted">Found a bug? Have a suggestion? Let us know.</p>
      </div>
      <div className="flex flex-wrap gap-2" role="group" aria-label="Feedback category">
        {FEEDBACK_CATEGORIES.map((option) => (
          <button key={option.id} type="button" className="qir-secondary-button aria-pressed:border-qir-gold aria-pressed:bg-qir-canvas aria-pressed:font-semibold" aria-pressed={category === option.id} onClick={() => setCategory(option.id)}>
            {option.label}
          </button>
        ))}
      </div>
      <textarea
        rows={4}
        className="w-full resize-y rounded-lg border border-qir-border bg-qir-canvas p-3 text-sm text-qir-text"
        placeholder="Describe the issue or suggestion..."
        aria-label="Feedback"
        value={message}
        onChange={(event) => setMessage(event.target.value)}
      />
      <p className="text-xs text-qir-text-muted">{FEEDBACK_NOTE}</p>
      {unbuilt !== null && <NotAvailable title="Send Feedback" sentence={unbuilt} />}
      <div>
        <button type="button" className="qir-secondary-button" disabled={message.trim() === '' || sending} onClick={() => void send()}>
          {sending ? 'Sending...' : 'Send Feedback'}
        </button>
      </div>
    </section>
  );
}
