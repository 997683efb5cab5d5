import type { ShellObject } from '../bridge/shell'

export interface FakeBridge extends ShellObject {
  calls: { name: string; args: Record<string, unknown> }[]
  /** The fake backend's records; tests may change them. */
  data: Record<string, any>
  readonly settings: Record<string, unknown>
  emit(event: string, payload: unknown): void
  send(ref: { __bvzChannel: number } | number, value: unknown): void
}

export interface FakeBridgeOptions {
  settings?: Record<string, unknown>
  data?: Record<string, unknown>
  handlers?: Record<string, (args: any, fake: FakeBridge) => unknown>
  dialogResult?: unknown
}

export function createFakeBridge(options?: FakeBridgeOptions): FakeBridge
export function installFakeBridge(win?: object, options?: FakeBridgeOptions): FakeBridge
