export const RISK_LABELS: Record<string, string> = {
  R0: 'Read-only',
  R1: 'Local safe write',
  R2: 'Project write',
  R3: 'External side effect',
  R4: 'Privileged or production',
  R5: 'Destructive or irreversible',
}

export const riskLabel = (level: string) => RISK_LABELS[level] ?? level

/** Levels that need an explicit confirmation before approval. */
export const needsConfirmation = (level: string) => level === 'R4' || level === 'R5'
