import { useRef, useState, type ReactNode } from 'react'
import { ExternalLink } from './components/ExternalLink'
import { useModal } from './components/focus'
import { EULA_URL, LEGAL_NOTICES, PRIVACY_URL, isLegalAccepted, recordLegalAcceptance } from './common/legal'

export function LegalGate({ children }: { children: ReactNode }) {
  const [accepted, setAccepted] = useState(isLegalAccepted)
  return (
    <>
      {children}
      {!accepted && <Notice onAccept={() => setAccepted(true)} />}
    </>
  )
}

// The first-run notice; until it is accepted the page behind it is inert.
function Notice({ onAccept }: { onAccept(): void }) {
  const card = useRef<HTMLDivElement>(null)
  useModal(card)
  const [ticked, setTicked] = useState(false)
  const [linkError, setLinkError] = useState('')

  const accept = () => {
    recordLegalAcceptance()
    onAccept()
  }

  return (
    <div className="legal-gate">
      <div className="legal-gate-frame">
        <div className="legal-gate-card" role="dialog" aria-modal="true" aria-labelledby="legal-gate-title" ref={card}>
          <img className="legal-gate-mark" src="/branding/brindlecot-mark.png" alt="" width={44} height={44} />
          <p className="eyebrow">WELCOME TO BRINDLECOT CODE</p>
          <h1 id="legal-gate-title">Before you start</h1>
          <ol className="legal-notices">
            {LEGAL_NOTICES.map((notice) => (
              <li key={notice}>{notice}</li>
            ))}
          </ol>
          <label className="legal-accept">
            <input type="checkbox" autoFocus checked={ticked} onChange={(e) => setTicked(e.target.checked)} />
            <span>
              I have read and accept the <ExternalLink href={EULA_URL} onError={setLinkError}>End-user license agreement</ExternalLink> and
              have read the <ExternalLink href={PRIVACY_URL} onError={setLinkError}>Privacy policy</ExternalLink>.
            </span>
          </label>
          <button type="button" className="primary" disabled={!ticked} onClick={accept}>
            Accept and continue
          </button>
          {linkError && (
            <p className="legal-gate-error" role="alert">
              {linkError}
            </p>
          )}
        </div>
      </div>
    </div>
  )
}
