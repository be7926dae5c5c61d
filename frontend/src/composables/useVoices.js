// The voices offered in the form: the two built-in ones, then the speech service's own list
// (App.Voices) once it is there, with the local voice at its head when one is installed.

import { computed, ref } from 'vue'
import { call } from '../bridge.js'

// The two voices that are always offered, with their Chinese names.
export const BUILT_IN_VOICES = Object.freeze([
  { DisplayName: 'Xiaoxiao', LocalName: '晓晓', ShortName: 'zh-CN-XiaoxiaoNeural', Gender: 'Female', Locale: 'zh-CN' },
  { DisplayName: 'Yunyang', LocalName: '云扬', ShortName: 'zh-CN-YunyangNeural', Gender: 'Male', Locale: 'zh-CN' },
])

// The voice of the speech program installed beside ours: the backend offers it (first in its list)
// when it can speak, and speaks with it when the online service fails.
export const LOCAL_VOICE = Object.freeze({ ShortName: 'local', LocalName: '本地语音', Locale: 'zh-CN' })

const GENDER_WORDS = { Female: '女', Male: '男' }

export function voiceLabel(voice) {
  if (voice.LocalName) return voice.LocalName
  const gender = GENDER_WORDS[voice.Gender] ?? voice.Gender ?? ''
  return [voice.DisplayName || voice.ShortName, gender, voice.Locale].filter(Boolean).join(' · ')
}

// The built-in voices first, then the service's: Chinese ones only unless all are to be shown.
// The voice chosen stays on the list whatever the switch says; the local voice, once chosen, keeps
// its name there even while the backend does not offer it (not installed any more, say).
export function voiceList(serviceVoices, showAll, chosen) {
  const list = [...BUILT_IN_VOICES]
  const seen = new Set(list.map((voice) => voice.ShortName))
  for (const voice of serviceVoices) {
    if (!voice || typeof voice.ShortName !== 'string' || seen.has(voice.ShortName)) continue
    const chinese = String(voice.Locale ?? '').startsWith('zh-') || voice.ShortName === LOCAL_VOICE.ShortName
    if (!showAll && !chinese && voice.ShortName !== chosen) continue
    seen.add(voice.ShortName)
    list.push(voice)
  }
  if (chosen === LOCAL_VOICE.ShortName && !seen.has(chosen)) list.push(LOCAL_VOICE)
  return list
}

// chosen: a function giving the voice the form holds.
export function useVoices(chosen) {
  const serviceVoices = ref([])
  const showAll = ref(false)
  const voices = computed(() => voiceList(serviceVoices.value, showAll.value, chosen()))

  async function load() {
    try {
      const list = await call('App.Voices')
      if (Array.isArray(list)) serviceVoices.value = list
    } catch (error) {
      // The two built-in voices remain.
      console.warn('App.Voices failed:', error)
    }
  }

  return { voices, showAll, load }
}
