// The streamer's Douyin account in the program's browser session: whether it is signed in, and
// the two calls that change that.
//
// The account has one source, as the room's state has: the last "account" event or, when the
// stream may have missed some, App.Account's answer. App.SignIn only opens the sign-in window (its
// outcome comes later as an "account" event), so neither call's answer decides the state; a
// refused call only leaves its reason for the person to read.
//
// A run of the program without a browser session to sign in to answers available: false; the page
// then shows nothing of all this, as before the program had it.

import { computed, ref } from 'vue'
import { call } from '../bridge.js'
import { useBridgeEvent, useStreamOpen } from './bridgeEvents.js'

// Some rooms push their gift messages only to a signed-in viewer.
export const SIGNED_OUT_HINT = '未登录时部分直播间不推送礼物消息'

// The account as the backend tells it ({signedIn, name, available, signingIn}), with every field of
// the expected type; null for anything that is not such an object.
export function accountOf(value) {
  if (!value || typeof value !== 'object' || typeof value.available !== 'boolean') return null
  return {
    signedIn: value.signedIn === true,
    name: typeof value.name === 'string' ? value.name.trim() : '',
    available: value.available,
    signingIn: value.signingIn === true,
    // Why the last sign-in window could not do its work; '' when it could.
    error: typeof value.error === 'string' ? value.error.trim() : '',
  }
}

// What the page shows of an account (null: none heard yet, which shows nothing either).
export function describeAccount(account) {
  if (!account?.available) return { shown: false, signedIn: false, text: '', hint: '' }
  if (account.signedIn) {
    return { shown: true, signedIn: true, text: account.name ? `已登录：${account.name}` : '已登录', hint: '' }
  }
  return { shown: true, signedIn: false, text: '未登录', hint: SIGNED_OUT_HINT }
}

export function useAccount() {
  // The backend's last word on the account; null until the first.
  const account = ref(null)
  // A SignIn or SignOut call is under way.
  const calling = ref(false)
  // Why the last SignIn or SignOut did not happen; '' when it did.
  const error = ref('')

  // "account" events heard so far. An App.Account answer asked for before the latest event is
  // older than what that event said, and is dropped.
  let heard = 0

  function take(next) {
    const known = accountOf(next)
    if (!known) {
      console.warn('account: unexpected value', next)
      return
    }
    // A refusal is about the state it was given in: once the account has changed, it is past.
    if (account.value && account.value.signedIn !== known.signedIn) error.value = ''
    // A sign-in window that failed after its call had answered tells why only here.
    if (known.error) error.value = known.error
    account.value = known
  }

  async function ask() {
    const asked = heard
    let answer
    try {
      answer = await call('App.Account')
    } catch (error) {
      // A backend without accounts: nothing to show.
      console.warn('App.Account failed:', error)
      return
    }
    if (heard === asked) take(answer)
  }

  useBridgeEvent('account', (next) => {
    heard += 1
    take(next)
  })
  // Events sent while the stream was down (or before it first opened) are lost: ask again each
  // time it opens.
  useStreamOpen(ask)

  // failedAs: the words shown when the call brings no reason of its own.
  async function act(name, failedAs) {
    if (calling.value) return
    const asked = heard
    calling.value = true
    error.value = ''
    try {
      const answer = await call(name)
      if (answer?.ok !== true) {
        console.warn(name + ' refused:', answer)
        error.value = (typeof answer?.error === 'string' && answer.error.trim()) || failedAs
      }
    } catch (failure) {
      console.warn(name + ' failed:', failure)
      error.value = failedAs
    } finally {
      // The button comes back only once the account after the call is known.
      if (heard === asked) await ask()
      calling.value = false
    }
  }

  // Everything the sign-in row needs, in one object: what describeAccount shows, whether its
  // button waits (a call under way, or the sign-in window open) and the last refusal.
  const view = computed(() => ({
    ...describeAccount(account.value),
    waiting: calling.value || account.value?.signingIn === true,
    error: error.value,
  }))

  return {
    account,
    view,
    ask,
    signIn: () => act('App.SignIn', '无法打开登录窗口'),
    signOut: () => act('App.SignOut', '退出登录失败'),
  }
}
