// Debian's Chromium driven by playwright-core (Playwright's own browser download is not used).

import { chromium } from 'playwright-core'

const executablePath = process.env.OVANTRA_CHROMIUM ?? '/usr/bin/chromium'

// Autoplay is allowed by default, as in the desktop window; a test of an ordinary browser passes
// 'document-user-activation-required'.
export async function launchBrowser({ autoplayPolicy = 'no-user-gesture-required' } = {}) {
  // Playwright gives every launch a new, empty profile folder of its own.
  return chromium.launch({
    executablePath,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      `--autoplay-policy=${autoplayPolicy}`,
    ],
  })
}

// Runs in the page before its own scripts: remembers every audio element that the page asks to
// play and what became of it, so the tests can see playback without hearing it. One entry per
// element, in the order of their first play(); `playCalls` counts the play() calls on it (a clip
// the browser refused is asked again after the click).
export function recordPlayback() {
  window.__plays = []
  const entries = new WeakMap()
  const play = HTMLMediaElement.prototype.play
  HTMLMediaElement.prototype.play = function (...args) {
    const known = entries.get(this)
    if (known) {
      known.playCalls += 1
      return play.apply(this, args)
    }
    const entry = {
      src: this.getAttribute('src'),
      url: this.src,
      playCalls: 1,
      requestedAt: performance.now(),
      startedAt: null,
      endedAt: null,
      pausedEarly: false,
      error: null,
    }
    entries.set(this, entry)
    window.__plays.push(entry)
    this.addEventListener('playing', () => {
      if (entry.startedAt !== null) return
      entry.startedAt = performance.now()
      // A test may act the moment a clip starts to sound (window.__onPlaying(entry, index)).
      if (typeof window.__onPlaying === 'function') window.__onPlaying(entry, window.__plays.indexOf(entry))
    })
    this.addEventListener('ended', () => {
      entry.endedAt = performance.now()
    })
    // A pause that is not the end of the clip means someone stopped it.
    this.addEventListener('pause', () => {
      if (!this.ended) entry.pausedEarly = true
    })
    this.addEventListener('error', () => {
      entry.error = this.error ? `${this.error.code} ${this.error.message}` : 'error'
    })
    return play.apply(this, args)
  }
}

// Collects the page's console lines (with their arguments as values where they can be read).
export function collectConsole(page) {
  const lines = []
  page.on('console', async (message) => {
    const entry = { type: message.type(), text: message.text(), values: null }
    lines.push(entry)
    try {
      entry.values = await Promise.all(message.args().map((arg) => arg.jsonValue()))
    } catch {
      // Values that cannot be serialised keep only their text.
    }
  })
  page.on('pageerror', (error) => lines.push({ type: 'pageerror', text: String(error), values: null }))
  return lines
}
