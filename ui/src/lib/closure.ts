// What a view's closing banner says, as the pure rules of each tab compute it; the frame's
// WorkflowClosure draws it.
export type ClosureTone = 'ready' | 'attention' | 'neutral';

export interface Banner {
  tone: ClosureTone;
  title: string;
  description: string;
  detail: string;
}
