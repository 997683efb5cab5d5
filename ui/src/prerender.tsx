// Build-time rendering of the first screen (see scripts/prerender.mjs): the frame
// and the legal gate as React first renders them, before any backend answer.
import { renderToString } from 'react-dom/server'
import App from './App'
import { LegalGate } from './LegalGate'
import { LEGAL_KEY, LEGAL_VERSION } from './common/legal'
import { LIVE_EVENT } from './common/liveEvent'
import { LIGHT_QUERY, THEME_KEY } from './common/theme'

export function render(): string {
  return renderToString(
    <LegalGate>
      <App />
    </LegalGate>,
  )
}

/**
 * Inline scripts that make the written markup match the stored state before the
 * first paint: `head` applies the stored theme (as applyTheme(readTheme()) does);
 * `afterRoot` drops the gate once the current legal version was accepted, and
 * holds back input (clicks, keys, pastes) until React is live, since input given
 * to markup React has not taken over yet would be lost. `data-starting` on the
 * root element says input is held back.
 */
export function startScripts(): { head: string; afterRoot: string } {
  const head =
    `(function(){try{var c=localStorage.getItem(${JSON.stringify(THEME_KEY)});` +
    `var l=c==='light'||(c==='system'&&window.matchMedia(${JSON.stringify(LIGHT_QUERY)}).matches);` +
    `document.documentElement.setAttribute('data-theme',l?'light':'dark')}catch(e){}})();`
  const afterRoot =
    `(function(){try{if(localStorage.getItem(${JSON.stringify(LEGAL_KEY)})===${JSON.stringify(LEGAL_VERSION)}){` +
    `var g=document.querySelector('#root>.legal-gate');if(g)g.remove()}}catch(e){}` +
    `var k=['pointerdown','mousedown','mouseup','click','dblclick','auxclick','contextmenu','keydown','keypress','beforeinput','paste','drop','dragstart'];` +
    `var h=function(e){e.preventDefault();e.stopImmediatePropagation()};` +
    `var d=document.documentElement;d.setAttribute('data-starting','');` +
    `k.forEach(function(t){window.addEventListener(t,h,true)});` +
    `document.addEventListener(${JSON.stringify(LIVE_EVENT)},function(){k.forEach(function(t){window.removeEventListener(t,h,true)});` +
    `d.removeAttribute('data-starting')},{once:true})})();`
  return { head, afterRoot }
}
