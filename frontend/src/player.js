// Plays the backend's clips one after another, each to its end, and tells the backend how far
// playback has got.
//
// The backend announces every clip it has made ("utterance" {id, kind, text, url}) in the order
// they are to be heard. The page keeps them in a list and starts the next one only when the one
// before has ended, failed, been refused or been skipped: replies never sound over each other
// and none is cut short. The backend keeps only a few clips ahead of what the page reported as
// played, so the reports (started, ended) keep the conversation flowing; they go out one at a
// time in the order they were made, since the backend reads "started 8" as "7 is over".
//
// The player knows nothing of Vue or of the bridge: it is given the functions to use.
//
// A fresh web view loads its media back end (GStreamer, its plugins, the sound server's
// connection) only when the first clip plays, which holds that clip up (by half a second, on a
// slow machine by over two). warmUp() plays a moment of silence through the same kind of element
// at page load instead, so that the first reply sounds as soon as the later ones do. It is
// nobody's clip: never reported, never shown, never waited for.

// A clip that gives no sign of life for this long (nothing loaded, nothing played) is given up,
// so that one broken clip cannot silence every later reply.
export const STALL_MS = 20000

// Kinds of clip that "clear" keeps: the connect and disconnect notices say what the program is
// doing, not what a viewer said.
const KEPT_ON_CLEAR = new Set(['notice'])

// Events of an audio element that show it is still loading or playing.
const SIGNS_OF_LIFE = ['loadstart', 'progress', 'loadeddata', 'canplay', 'playing', 'timeupdate']

// A moment of silence as a WAV file (48 kHz, 16-bit, mono, as the speech clips decode), as a
// data: address that needs no request.
export function silenceUrl(ms = 100) {
  const rate = 48000
  const dataBytes = Math.round((rate * ms) / 1000) * 2
  const bytes = new Uint8Array(44 + dataBytes)
  const view = new DataView(bytes.buffer)
  const text = (at, value) => [...value].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)))
  text(0, 'RIFF')
  view.setUint32(4, 36 + dataBytes, true)
  text(8, 'WAVE')
  text(12, 'fmt ')
  view.setUint32(16, 16, true) // the format chunk's size
  view.setUint16(20, 1, true) // PCM
  view.setUint16(22, 1, true) // one channel
  view.setUint32(24, rate, true)
  view.setUint32(28, rate * 2, true) // bytes a second
  view.setUint16(32, 2, true) // bytes a frame
  view.setUint16(34, 16, true) // bits a sample
  text(36, 'data')
  view.setUint32(40, dataBytes, true)
  let binary = ''
  for (const byte of bytes) binary += String.fromCharCode(byte)
  return 'data:audio/wav;base64,' + btoa(binary)
}

// Stops an element; true when it was playing, so that its "pause" event is still to come.
function stopElement(audio) {
  const playing = audio.paused === false
  try {
    audio.pause()
  } catch {
    // An element that cannot pause is not playing either.
    return false
  }
  return playing
}

// An element done with (ended, failed, skipped, or the silence): its media pipeline (decoder,
// sound server stream, buffers) goes now rather than whenever the element is collected, which
// kept the web process growing by about half a megabyte a clip. Its events are out first (load()
// would take back the "pause" of a stop just made, and whoever listens for it would never hear
// that the clip was stopped); the player's own listeners are gone by then.
function release(audio, pausing = false) {
  if (typeof audio.removeAttribute !== 'function' || typeof audio.load !== 'function') return
  if (pausing) {
    audio.addEventListener('pause', () => release(audio), { once: true })
    return
  }
  audio.removeAttribute('src')
  audio.load()
}

// options:
//   report(name, id)     sends a report to the backend ('App.PlaybackStarted' /
//                        'App.PlaybackEnded'); may return a promise, may throw or reject.
//   command(name)        sends a command to the backend ('App.SkipCurrent' / 'App.ClearQueue').
//   onBlocked(blocked)   the browser refused to start sound without a click (true), or the
//                        refused clip was taken up again (false).
//   onPlaying(utterance) the clip now playing, or null when none is.
//   makeAudio(url)       a new audio element (new Audio(url) by default).
//   setTimer, clearTimer the clock (setTimeout and clearTimeout by default).
export function createPlayer(options) {
  const makeAudio = options.makeAudio ?? ((url) => new Audio(url))
  const setTimer = options.setTimer ?? ((fn, ms) => setTimeout(fn, ms))
  const clearTimer = options.clearTimer ?? ((timer) => clearTimeout(timer))
  const onBlocked = options.onBlocked ?? (() => {})
  const onPlaying = options.onPlaying ?? (() => {})
  // The playback volume, 0 to 1, for the clip playing and every later one.
  let volume = 1

  const waiting = []
  // { utterance, audio, started, refused, stallTimer, detach }
  let current = null
  // The highest id that the page dropped from its list without playing it ("清空队列"). Once
  // everything before it is over, it is reported as ended too, so the backend does not keep
  // waiting for clips that will never sound.
  let droppedUpTo = 0
  let disposed = false
  // The silent clip of warmUp() while it plays: { audio, detach }.
  let warming = null

  // Reports and commands leave one at a time, in order; a failure is logged and the next goes on.
  let outbox = Promise.resolve()
  function send(fn, name, ...args) {
    outbox = outbox
      .then(() => fn(name, ...args))
      .catch((error) => console.warn(name + ' 失败:', error?.message ?? error))
    return outbox
  }
  const report = (name, id) => send(options.report, name, id)
  const command = (name) => send(options.command, name)

  function known(id) {
    return (current !== null && current.utterance.id === id) || waiting.some((u) => u.id === id)
  }

  // Takes one "utterance" event. Events that are not a clip, or one already in the list (the
  // event stream may deliver again after it reconnects), are left out.
  function add(utterance) {
    if (disposed) return
    if (!utterance || typeof utterance.url !== 'string' || !Number.isFinite(utterance.id)) {
      console.warn('无效的语音:', utterance)
      return
    }
    if (known(utterance.id)) return
    waiting.push(utterance)
    if (current === null) playNext()
  }

  function playNext() {
    if (current !== null) return
    const utterance = waiting.shift()
    if (utterance === undefined) return
    // A real clip never waits for the silence: whatever of the back end the silence has loaded
    // by now stays loaded. Its element is let go once the clip has been started.
    const silence = stopWarmUp()
    console.log('播放文件:', utterance.url)
    const audio = makeAudio(utterance.url)
    audio.volume = volume
    const entry = { utterance, audio, started: false, refused: false, stallTimer: null, detach: null }
    current = entry

    const alive = () => {
      if (current === entry && !entry.refused) arm(entry)
    }
    const playing = () => {
      if (current !== entry || entry.started) return
      entry.started = true
      onPlaying(utterance)
      report('App.PlaybackStarted', utterance.id)
    }
    const ended = () => finish(entry, false)
    const failed = () => {
      const error = audio.error
      console.warn('播放失败:', utterance.url, error ? `${error.code} ${error.message}` : '')
      finish(entry, true)
    }
    for (const name of SIGNS_OF_LIFE) audio.addEventListener(name, alive)
    audio.addEventListener('playing', playing)
    audio.addEventListener('ended', ended)
    audio.addEventListener('error', failed)
    entry.detach = () => {
      for (const name of SIGNS_OF_LIFE) audio.removeEventListener(name, alive)
      audio.removeEventListener('playing', playing)
      audio.removeEventListener('ended', ended)
      audio.removeEventListener('error', failed)
    }
    start(entry)
    if (silence !== null) release(silence.audio, silence.pausing)
  }

  // (Re)starts the clip's stall timer.
  function arm(entry) {
    disarm(entry)
    entry.stallTimer = setTimer(() => {
      console.warn('播放停滞, 跳到下一条:', entry.utterance.url)
      finish(entry, true)
    }, STALL_MS)
  }

  function disarm(entry) {
    if (entry.stallTimer !== null) clearTimer(entry.stallTimer)
    entry.stallTimer = null
  }

  function start(entry) {
    entry.refused = false
    // Armed before play(): a clip whose load never gets anywhere must not hold up the rest.
    arm(entry)
    let started
    try {
      started = entry.audio.play()
    } catch (error) {
      started = Promise.reject(error)
    }
    Promise.resolve(started).catch((error) => {
      if (current !== entry) return
      console.warn('播放失败:', error?.name, error?.message)
      if (error?.name === 'NotAllowedError') {
        // The clip waits for the click; nothing after it may start before it.
        entry.refused = true
        disarm(entry)
        onBlocked(true)
        return
      }
      // An aborted play() is followed by the element's own error event, or the clip was
      // stopped by us; either way finish() is idempotent.
      finish(entry, true)
    })
  }

  // The current clip is over (ended, failed, skipped): report it and go on with the next.
  function finish(entry, stop) {
    if (current !== entry) return
    current = null
    disarm(entry)
    entry.detach()
    const pausing = stop && stopElement(entry.audio)
    if (entry.refused) onBlocked(false)
    if (entry.started) onPlaying(null)
    // Dropped clips right after this one are over as well, unless a kept notice comes first.
    let upTo = entry.utterance.id
    if (droppedUpTo <= upTo) {
      droppedUpTo = 0
    } else if (waiting.length === 0 || waiting[0].id > droppedUpTo) {
      upTo = droppedUpTo
      droppedUpTo = 0
    }
    report('App.PlaybackEnded', upTo)
    // The next clip is under way before this one's element is let go.
    playNext()
    release(entry.audio, pausing)
  }

  // Plays the silent clip at `url` once, so that the media back end is loaded before the first
  // clip. Only while nothing else plays or waits. The element plays it by itself as soon as it
  // can (autoplay) rather than through play(): a browser that refuses sound without a click then
  // leaves it silent and tells nobody, so there is no refusal to take for the click the first
  // real clip asks for (as before).
  function warmUp(url) {
    if (disposed || warming !== null || current !== null || waiting.length > 0) return
    let audio
    try {
      audio = makeAudio(url)
    } catch (error) {
      console.warn('预热失败:', error?.message ?? error)
      return
    }
    const entry = { audio, detach: null }
    const over = () => {
      if (warming !== entry) return
      const silence = stopWarmUp()
      release(silence.audio, silence.pausing)
    }
    audio.addEventListener('ended', over)
    audio.addEventListener('error', over)
    entry.detach = () => {
      audio.removeEventListener('ended', over)
      audio.removeEventListener('error', over)
    }
    warming = entry
    audio.autoplay = true
  }

  // Stops the silence, if there is one: its element and whether its "pause" is still to come
  // (for release), else null.
  function stopWarmUp() {
    const entry = warming
    if (entry === null) return null
    warming = null
    entry.detach()
    return { audio: entry.audio, pausing: stopElement(entry.audio) }
  }

  // The click that the browser wanted: play the refused clip again from it.
  function resume() {
    if (current === null || !current.refused) return
    onBlocked(false)
    start(current)
  }

  // "跳过": the backend counts its playing clip as played; the page stops it and goes on.
  function skip() {
    command('App.SkipCurrent')
    if (current !== null) finish(current, true)
  }

  // "清空队列": the backend drops its waiting replies; the page drops the replies that it has
  // not started yet. Notices stay in both.
  function clear() {
    command('App.ClearQueue')
    const kept = []
    for (const utterance of waiting) {
      if (KEPT_ON_CLEAR.has(utterance.kind)) kept.push(utterance)
      else droppedUpTo = Math.max(droppedUpTo, utterance.id)
    }
    waiting.splice(0, waiting.length, ...kept)
  }

  function setVolume(value) {
    const number = Number(value)
    volume = Number.isFinite(number) ? Math.min(Math.max(number, 0), 1) : 1
    if (current !== null) current.audio.volume = volume
  }

  // The page goes away (its component is unmounted): the clip playing stops and its element's
  // listeners and timer go with it; nothing more is reported or played.
  function dispose() {
    disposed = true
    waiting.length = 0
    const silence = stopWarmUp()
    if (silence !== null) release(silence.audio, silence.pausing)
    const entry = current
    current = null
    if (entry === null) return
    disarm(entry)
    entry.detach()
    release(entry.audio, stopElement(entry.audio))
  }

  return { add, warmUp, resume, skip, clear, setVolume, dispose }
}
