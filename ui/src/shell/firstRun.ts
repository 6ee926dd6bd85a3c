// Whether the first-run set-up screen must show before any view.
import { localEngineReady, type LocalEngineStatus } from '../stores/localEngine';

export interface SpeechModel {
  ready?: boolean;
}

/** Done when set-up was completed once, or when the speech models and the local engine are both ready. */
export function firstRunDone(setupComplete: boolean, speechModels: readonly SpeechModel[], engine: LocalEngineStatus): boolean {
  if (setupComplete) return true;
  const speechReady = speechModels.every((model) => model.ready === true);
  return speechReady && localEngineReady(engine);
}
