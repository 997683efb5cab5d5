import type { MouseEvent, ReactNode } from 'react'
import { api } from '../bridge/api'
import { isDesktopShell } from '../bridge/shell'

/** A link that opens outside the app: the system opener inside the shell, a new tab elsewhere. */
export function ExternalLink({ href, children, className }: { href: string; children: ReactNode; className?: string }) {
  const onClick = (event: MouseEvent<HTMLAnchorElement>) => {
    if (!isDesktopShell()) return
    event.preventDefault()
    api.openExternalUrl(href).catch((error) => console.warn(String(error)))
  }
  return (
    <a href={href} target="_blank" rel="noreferrer noopener" className={className} onClick={onClick}>
      {children}
    </a>
  )
}
