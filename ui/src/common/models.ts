// How an installed model reads in the window, from what the server lists about it.

export type ListedModel = { name: string; remote?: boolean; capabilities?: string[] | null }

/** Whether the agent can take actions with the model: the server says it uses tools, or says nothing. */
export const canTakeActions = (m: ListedModel) => !m.capabilities || m.capabilities.includes('tools')

/** A model's line in a list: its name, marked when the server runs it elsewhere. */
export const modelLabel = (m: ListedModel) => (m.remote ? `${m.name} · remote` : m.name)
