// The settings: the form's six fields, and what the streamer steers while live, kept together in
// a file the backend keeps (App.LoadSettings / App.SaveSettings).
//
// The page comes from a new loopback port on every start, and local storage belongs to one port
// only, so it starts empty each time. Local storage still gets a copy of every save, and seeds
// the file once when the file has nothing yet (settings from before the file existed are not
// lost).

import { getCurrentScope, onScopeDispose, reactive, toRaw, watch } from 'vue'
import { call } from '../bridge.js'

// The settings that the backend's Connect takes, with the keys of its configuration record.
// Every value is a text; the templates use the reply variables of the backend.
export const FORM_DEFAULTS = Object.freeze({
  roomId: '',
  voice: 'zh-CN-XiaoxiaoNeural',
  enterMsg: '欢迎{{.NickName}}来到我的直播间',
  likeMsg: '感谢{{.NickName}}的 {{.N}}个点赞',
  giftMsg: '感谢{{.NickName}} 送的 {{.N}}个 {{.GiftName}}',
  chatMsg: '{{.NickName}}说:{{.Msg}}',
})

// What the streamer steers while live, kept with the settings under keys of their own. A key goes
// into the saved settings only once it differs from its default, so that settings nobody touched
// stay exactly the form's. The backend applies the filters at every save, without reconnecting.
export const STEERING_DEFAULTS = Object.freeze({
  speakChat: true,
  speakGift: true,
  speakLike: true,
  speakEntry: true,
  blockedWords: Object.freeze([]),
  blockedUsers: Object.freeze([]),
  minGiftCombo: 0,
  maxReplyAgeSeconds: 6,
  playbackVolume: 100,
  voiceRate: 0,
  voicePitch: 0,
  voiceVolume: 0,
  // When the online speech service fails, the local voice (where one is installed) speaks the
  // replies in its place; off, it never does.
  localFallback: true,
  // How the viewer's values are read out (the backend's speakable text rules); the legacy wire
  // reads them as they came whatever is saved here. Saved whole once any of it differs.
  speakableText: Object.freeze({
    links: true,
    emoticons: true,
    repeats: true,
    digits: true,
    nicknames: true,
    maxCommentChars: 50,
  }),
})

// The window keeps its size and place in the same file under these keys; they are the window's
// alone (the backend keeps them whatever the page saves). The page neither shows nor sends them,
// and a file that holds nothing else holds no settings of the page's yet.
export const WINDOW_KEYS = Object.freeze(['windowWidth', 'windowHeight', 'windowX', 'windowY'])

// Keys are matched without regard to letter case, as the backend matches them.
function isWindowKey(key) {
  const folded = String(key).toLowerCase()
  return WINDOW_KEYS.some((name) => name.toLowerCase() === folded)
}

function withoutWindowKeys(stored) {
  return Object.fromEntries(Object.entries(stored).filter(([key]) => !isWindowKey(key)))
}

// A change of a field is saved about a second after the last one, so that typing a template
// does not write the file at every key. The room id may still be empty then: the templates and
// the voice are worth keeping all the same (Connect alone insists on a room id).
export const SAVE_DELAY_MS = 1000

// The room id field takes digits only and keeps them as a text, so that the id always travels
// as a JSON string; anything that is not a number becomes the empty text.
export function roomIdOf(value) {
  return String(value ?? '').replace(/[^0-9]/g, '')
}

// The stored local storage entry as an object, or null; an entry that is not JSON is reported
// and the defaults stay.
function storedLocally() {
  const text = localStorage.getItem('config')
  if (text === null) return null
  let stored
  try {
    stored = JSON.parse(text)
  } catch (error) {
    console.error('config: the stored settings are not JSON:', error)
    return null
  }
  return stored && typeof stored === 'object' && !Array.isArray(stored) ? stored : null
}

function isGroup(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
}

export function useSettings() {
  const form = reactive({ ...FORM_DEFAULTS })
  const steering = reactive(structuredClone(STEERING_DEFAULTS))

  function changedSteering() {
    const changed = {}
    for (const [key, initial] of Object.entries(STEERING_DEFAULTS)) {
      if (JSON.stringify(steering[key]) !== JSON.stringify(initial)) changed[key] = structuredClone(toRaw(steering[key]))
    }
    return changed
  }

  // The settings object as it is saved and sent: the form (keys it does not show, kept from what
  // was loaded, go along), then what was steered.
  function settingsObject() {
    return { ...toRaw(form), ...changedSteering() }
  }

  // Takes a stored settings object: the steering keys go to `steering` (a value of the wrong
  // type is left at its default; in a group of settings, each member on its own), the rest to
  // the form.
  function take(stored) {
    const fields = withoutWindowKeys(stored)
    for (const [key, initial] of Object.entries(STEERING_DEFAULTS)) {
      if (!(key in fields)) continue
      const value = fields[key]
      delete fields[key]
      if (isGroup(initial)) {
        takeGroup(key, initial, value)
        continue
      }
      const sameType = Array.isArray(initial)
        ? Array.isArray(value) && value.every((item) => typeof item === 'string')
        : typeof value === typeof initial
      if (sameType) steering[key] = structuredClone(value)
      else console.warn('config: ignoring', key, value)
    }
    Object.assign(form, fields)
  }

  function takeGroup(key, initial, value) {
    if (!isGroup(value)) {
      console.warn('config: ignoring', key, value)
      return
    }
    for (const [name, memberDefault] of Object.entries(initial)) {
      if (!(name in value)) continue
      if (typeof value[name] === typeof memberDefault) steering[key][name] = value[name]
      else console.warn('config: ignoring', `${key}.${name}`, value[name])
    }
  }

  async function sendToFile(settings) {
    try {
      const saved = await call('App.SaveSettings', JSON.stringify(settings))
      if (saved !== true) console.warn('App.SaveSettings: not saved')
    } catch (error) {
      console.warn('App.SaveSettings failed:', error)
    }
  }
  // Saves go out one after another: two in flight at once could be written in either order, and
  // the file would keep the older one.
  // With none on its way, a save goes out at once.
  let lastSave = null
  function saveToFile(settings) {
    const sending = lastSave ? lastSave.then(() => sendToFile(settings)) : sendToFile(settings)
    lastSave = sending
    sending.then(() => {
      if (lastSave === sending) lastSave = null
    })
    return sending
  }

  let saveTimer = null
  function cancelPendingSave() {
    if (saveTimer !== null) clearTimeout(saveTimer)
    saveTimer = null
  }
  function saveSoon() {
    cancelPendingSave()
    saveTimer = setTimeout(() => {
      saveTimer = null
      save()
    }, SAVE_DELAY_MS)
  }

  // One save: the file and the local storage copy, both with the whole settings object.
  function save() {
    cancelPendingSave()
    const settings = settingsObject()
    localStorage.setItem('config', JSON.stringify(settings))
    return saveToFile(settings)
  }

  async function loadStored() {
    let fromFile
    try {
      fromFile = await call('App.LoadSettings')
    } catch (error) {
      // A backend that cannot answer: local storage is all there is this time.
      console.warn('App.LoadSettings failed:', error)
      const stored = storedLocally()
      if (stored) take(stored)
      return
    }
    if (fromFile && typeof fromFile === 'object' && !Array.isArray(fromFile)) {
      if (Object.keys(withoutWindowKeys(fromFile)).length > 0) {
        take(fromFile)
        return
      }
    }
    const stored = storedLocally()
    if (!stored) return null
    take(stored)
    return withoutWindowKeys(stored)
  }

  // Changes are watched only once the stored settings are in: what was just loaded is no change
  // to save. The watchers belong to this scope, so that they stop with it like the rest.
  const scope = getCurrentScope()
  let disposed = false
  onScopeDispose(() => {
    disposed = true
    cancelPendingSave()
  })
  // Settings found only in local storage seed the file, once the changes are watched: a change
  // made while that save is on its way is saved after it, not lost.
  async function load() {
    const seed = await loadStored()
    if (disposed) return
    const watchChanges = () => {
      watch(form, saveSoon, { deep: true })
      watch(steering, saveSoon, { deep: true })
    }
    if (scope) scope.run(watchChanges)
    else watchChanges()
    if (seed) await saveToFile(seed)
  }

  // "屏蔽": the viewer joins the user blocklist; the next save, a second away, applies it.
  function blockUser(who) {
    if (!who || steering.blockedUsers.includes(who)) return
    steering.blockedUsers.push(who)
  }

  return { form, steering, settingsObject, save, load, blockUser }
}
