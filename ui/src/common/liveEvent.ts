/** Sent on the document once React has taken over the first screen written into the page. */
export const LIVE_EVENT = 'bv-page-live'
