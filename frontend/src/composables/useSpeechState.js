// Whether the online speech service answers, and whether a local voice is there to speak when it
// does not, as the backend tells it.
//
// The state has one source, as the room's state has: the last "speech-state" event or, when the
// stream may have missed some, the `speech` field of App.State's answer. An answer asked for
// before the latest event is older than what that event said, and is dropped.
//
// A backend that never says anything about speech (an older one, or one run to the letter of the
// old wire) has no local voice to offer: the page then shows nothing of all this, as before.

import { computed, onScopeDispose, ref } from 'vue'
import { call } from '../bridge.js'
import { useBridgeEvent } from './bridgeEvents.js'

// How long "在线语音已恢复" stays after the online voice is back.
export const RECOVERED_SHOWN_MS = 5000

const NOT_INSTALLED = '本地语音未安装'

// The speech state as the backend tells it ({online, reason, localVoice: {available, reason}}),
// with every field of the expected type; null for anything without a word on being online.
export function speechOf(value) {
  if (!value || typeof value !== 'object' || typeof value.online !== 'boolean') return null
  const local = value.localVoice && typeof value.localVoice === 'object' ? value.localVoice : {}
  const text = (given) => (typeof given === 'string' ? given.trim() : '')
  return {
    online: value.online,
    reason: text(value.reason),
    localVoice: { available: local.available === true, reason: text(local.reason) },
  }
}

// The line beside the room's status for a speech state (null: none heard), or null when there is
// nothing to say. recovered: the online voice came back a moment ago; fallback: the streamer lets
// the local voice speak when the online one fails.
export function describeSpeechState(speech, { recovered = false, fallback = true } = {}) {
  if (!speech) return null
  if (speech.online) return recovered ? { text: '在线语音已恢复', type: 'success' } : null
  const why = speech.reason ? `（${speech.reason}）` : ''
  // Nothing speaks in its place: saying "已改用本地语音" would promise replies that never come.
  if (!fallback) return { text: `在线语音不可用${why}`, type: 'danger' }
  if (!speech.localVoice.available) return { text: `在线语音不可用${why}，${NOT_INSTALLED}`, type: 'danger' }
  return { text: `在线语音不可用，已改用本地语音${why}`, type: 'warning' }
}

// Why the local voice cannot be used, in the streamer's words; '' when it can (or when the backend
// said nothing about it). The backend's reason may already say "本地语音未安装": it is not said twice.
export function localVoiceNote(speech) {
  if (!speech || speech.localVoice.available) return ''
  const { reason } = speech.localVoice
  if (!reason) return NOT_INSTALLED
  return reason.startsWith(NOT_INSTALLED) ? reason : `${NOT_INSTALLED}：${reason}`
}

// fallback: a function giving whether the streamer lets the local voice stand in (the
// localFallback setting).
export function useSpeechState({ fallback = () => true } = {}) {
  // The backend's last word on speech; null until the first.
  const speech = ref(null)
  // The online voice came back after failing, and the page still says so.
  const recovered = ref(false)
  let recoveredTimer = null

  function stopRecoveredTimer() {
    if (recoveredTimer !== null) clearTimeout(recoveredTimer)
    recoveredTimer = null
  }

  // "speech-state" events heard so far.
  let heard = 0

  function take(next) {
    const known = speechOf(next)
    if (!known) {
      console.warn('speech-state: unexpected value', next)
      return
    }
    const wasOffline = speech.value?.online === false
    speech.value = known
    if (!known.online) {
      stopRecoveredTimer()
      recovered.value = false
    } else if (wasOffline) {
      // Only a way back is news; an online voice that never failed is not worth a line.
      stopRecoveredTimer()
      recovered.value = true
      recoveredTimer = setTimeout(() => {
        recoveredTimer = null
        recovered.value = false
      }, RECOVERED_SHOWN_MS)
    }
    console.log('speech-state', known.online ? 'online' : 'offline', known.reason, known.localVoice.available)
  }

  // For a question to App.State about to go out (whoever asks it): the function that takes its
  // answer, unless a "speech-state" event has come meanwhile. An answer without a `speech` field
  // comes from a backend that says nothing about speech, and changes nothing.
  function reader() {
    const asked = heard
    return (answer) => {
      if (heard !== asked) return
      if (answer && typeof answer === 'object' && answer.speech !== undefined) take(answer.speech)
    }
  }

  async function ask() {
    const takeAnswer = reader()
    let answer
    try {
      answer = await call('App.State')
    } catch (error) {
      console.warn('App.State failed:', error)
      return
    }
    takeAnswer(answer)
  }

  useBridgeEvent('speech-state', (next) => {
    heard += 1
    take(next)
  })
  onScopeDispose(stopRecoveredTimer)

  // The backend has said something about speech: the local voice's controls are worth showing.
  const known = computed(() => speech.value !== null)
  const localVoice = computed(() => ({
    known: known.value,
    available: speech.value?.localVoice.available === true,
    note: localVoiceNote(speech.value),
  }))
  const shown = computed(() => describeSpeechState(speech.value, { recovered: recovered.value, fallback: fallback() !== false }))

  return { speech, known, localVoice, shown, reader, ask }
}
