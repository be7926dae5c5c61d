// The page's player (player.js) fed by the backend's events, and what the page shows of it.
//
// The clips the backend announces ("utterance") are played one after another, each to its end.
// A browser may refuse to start sound until the person has clicked on the page (the desktop
// window allows it; an ordinary browser on the headless host may not). Then the refused clip
// waits, with everything after it, and the page asks for the click instead of staying silent.
// ("message-change" still announces every write of a.mp3, for other listeners; the page plays
// the clips by their own addresses instead, so that none replaces another while it plays.)

import { onScopeDispose, ref, watch } from 'vue'
import { call } from '../bridge.js'
import { createPlayer, silenceUrl } from '../player.js'
import { useBridgeEvent } from './bridgeEvents.js'

// The "queue" event's count of replies still to speak; anything else counts as none.
export function pendingOf(state) {
  const count = Number(state?.pending)
  return Number.isFinite(count) && count > 0 ? count : 0
}

// volume: a function giving the playback volume in percent. makeAudio, setTimer and clearTimer
// go to the player as they are (see createPlayer). warmUpUrl: the silent clip played at once
// (see warmUp in player.js), null for none; by default a moment of silence when the clips play
// through the page's own audio elements, none when the caller brings its own (makeAudio).
export function usePlayer({ volume, warmUpUrl, ...playerOptions }) {
  const soundBlocked = ref(false)
  // Replies the backend still has to speak, as its "queue" event last said.
  const pending = ref(0)
  // The reply playing now, as the player last said.
  const playingText = ref('')

  const player = createPlayer({
    ...playerOptions,
    report: (name, id) => call(name, id),
    command: (name) => call(name),
    onBlocked: (blocked) => {
      soundBlocked.value = blocked
    },
    onPlaying: (utterance) => {
      playingText.value = utterance?.text ?? ''
    },
  })
  watch(volume, (percent) => player.setVolume(Number(percent) / 100), { immediate: true })
  // The media back end loads now, while the person is still at the form, rather than with the
  // first reply.
  const silence = warmUpUrl !== undefined ? warmUpUrl : playerOptions.makeAudio ? null : silenceUrl()
  if (silence) player.warmUp(silence)

  useBridgeEvent('utterance', (utterance) => player.add(utterance))
  useBridgeEvent('queue', (state) => {
    pending.value = pendingOf(state)
  })
  onScopeDispose(() => player.dispose())

  return {
    soundBlocked,
    pending,
    playingText,
    skip: () => player.skip(),
    clear: () => player.clear(),
    // The click itself is the permission the browser wanted: play the refused clip again from it.
    enableSound: () => player.resume(),
  }
}
