import type { MouseEvent, ReactNode } from 'react'
import { api } from '../bridge/api'
import { errorText, isDesktopShell } from '../bridge/shell'

/**
 * A link that opens outside the app: the system opener inside the shell, a new tab elsewhere.
 * A refusal of the opener goes to `onError`, the error line of the view holding the link.
 */
export function ExternalLink({
  href,
  children,
  className,
  onError,
}: {
  href: string
  children: ReactNode
  className?: string
  onError: (text: string) => void
}) {
  const onClick = (event: MouseEvent<HTMLAnchorElement>) => {
    if (!isDesktopShell()) return
    event.preventDefault()
    api.openExternalUrl(href).catch((error) => onError(errorText(error)))
  }
  return (
    <a href={href} target="_blank" rel="noreferrer noopener" className={className} onClick={onClick}>
      {children}
    </a>
  )
}
