// The room's state as the backend tells it, and the two calls that change it.
//
// Whether a room is connected has one source: the room's state, as the last "room-state" event
// said or, when the stream may have missed some, as App.State answers. Connect's and Disconnect's
// own answers do not decide it: they only end the busy time, after which the page asks App.State
// unless the room's events already told it what the call did.

import { computed, ref } from 'vue'
import { call } from '../bridge.js'
import { useBridgeEvent, useStreamOpen } from './bridgeEvents.js'

// The states in which the backend holds a room: "断开" applies, "连接房间" does not.
export const HOLDING_STATES = new Set(['connecting', 'live', 'reconnecting'])

const STATE_WORDS = {
  idle: '未连接',
  connecting: '连接中…',
  live: '已连接',
  stopped: '已断开',
}

// The status line for a state {state, reason, attempt, retryInSeconds, since} (null: none heard
// yet): its words, and its colour as an Element Plus type.
export function describeRoomState(status) {
  if (!status) return { text: '未连接', type: 'info' }
  const { state } = status
  let text
  if (state === 'reconnecting') {
    const wait = Math.max(0, Math.round(Number(status.retryInSeconds) || 0))
    text = `重连中（第${status.attempt}次，${wait}秒后）`
  } else if (state === 'failed') {
    text = `连接失败：${status.reason || '未知原因'}`
  } else if (state === 'connecting' && status.reason) {
    // The attempt waits for something the streamer must do (a verification window).
    text = `连接中（${status.reason}）`
  } else {
    text = STATE_WORDS[state] ?? state
  }
  let type = 'info'
  if (state === 'live') type = 'success'
  else if (state === 'failed') type = 'danger'
  else if (state === 'reconnecting' || state === 'connecting') type = 'warning'
  return { text, type }
}

// readers: other parts of the page that read App.State's answer too (the speech state, say), so
// that one question serves them all. Each is called as a question goes out and gives back the
// function that takes its answer: it can tell by then whether events of its own have overtaken it.
export function useRoomState({ readers = [] } = {}) {
  // The backend's last word on the room; null until the first.
  const status = ref(null)
  // Calls started by a button under way: "连接房间" waits for them. A Disconnect may come while a
  // Connect is under way (it ends the Connect's wait, a verification window's among them), so
  // "断开" waits only for a Disconnect of its own.
  const calls = ref(0)
  const busy = computed(() => calls.value > 0)
  const disconnecting = ref(false)
  const connected = computed(() => HOLDING_STATES.has(status.value?.state))
  const canDisconnect = computed(() => connected.value && !disconnecting.value)

  // "room-state" events heard so far. An App.State answer asked for before the latest event is
  // older than what that event said, and is dropped.
  let heard = 0

  function take(next) {
    if (!next || typeof next.state !== 'string') {
      console.warn('room-state: unexpected value', next)
      return
    }
    status.value = next
    console.log('room-state', next.state, next.attempt, next.reason)
  }

  async function ask() {
    const asked = heard
    const takers = readers.map((reader) => reader())
    let answer
    try {
      answer = await call('App.State')
    } catch (error) {
      console.warn('App.State failed:', error)
      return
    }
    for (const takeToo of takers) takeToo(answer)
    if (heard === asked) take(answer)
  }

  useBridgeEvent('room-state', (next) => {
    heard += 1
    take(next)
  })
  // Events sent while the stream was down (or before it first opened) are lost: ask again each
  // time it opens.
  useStreamOpen(ask)

  async function act(logAs, name, ...args) {
    const asked = heard
    calls.value += 1
    try {
      const result = await call(name, ...args)
      console.log(logAs, result)
    } catch (error) {
      console.warn(name + ' failed:', error)
    } finally {
      // The buttons come back only once the state after the call is known.
      if (heard === asked) await ask()
      calls.value -= 1
    }
  }

  async function disconnect() {
    if (disconnecting.value) return
    disconnecting.value = true
    try {
      await act('disconnect result:', 'App.Disconnect')
    } finally {
      disconnecting.value = false
    }
  }

  return {
    status,
    busy,
    connected,
    canDisconnect,
    ask,
    connect: (settings) => act('connect result:', 'App.Connect', JSON.stringify(settings)),
    disconnect,
  }
}
