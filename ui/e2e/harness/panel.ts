// What the settings panel's page tests share: opening the test page on a fixture, the
// bridge calls the page made, and the answers the fake bridge gives.
import type { Page } from 'playwright-core'
import type { PanelFixture } from './fixture'

export type Call = { name: string; args: Record<string, any> }

/** Loads the test page at `url` on `fixture` and waits until `ready` is shown. */
export async function openPanel(page: Page, url: string, fixture: PanelFixture, ready: string) {
  await page.addInitScript((f) => {
    ;(window as unknown as { __PANEL_FIXTURE__: unknown }).__PANEL_FIXTURE__ = f
  }, fixture)
  await page.goto(url)
  await page.locator(ready).waitFor()
}

/** The bridge calls made so far, all of them or those of one command. */
export function panelCalls(page: Page, name?: string): Promise<Call[]> {
  return page.evaluate(
    (n) => ((window.__BVZ__ as unknown as { calls: Call[] }).calls ?? []).filter((c) => !n || c.name === n),
    name,
  )
}

/** What the fake bridge answers `name` with from now on. */
export function setPanelResult(page: Page, name: string, value: unknown) {
  return page.evaluate(([n, v]) => (window as any).__setResult(n as string, v), [name, value] as const)
}
