// Template problems, found as the streamer types (App.CheckTemplate) and shown under the field,
// and "试听" / "本地语音试听": a template spoken with sample values, through the same queue and
// player.

import { onScopeDispose, reactive, watch } from 'vue'
import { call } from '../bridge.js'

export const TEMPLATE_KEYS = Object.freeze(['enterMsg', 'likeMsg', 'giftMsg', 'chatMsg'])
// A check waits for a pause in the typing.
export const CHECK_DELAY_MS = 300

// The words under a field for a checker's answer {ok, line, column, error}; '' when it is fine.
export function problemText(answer) {
  if (answer?.ok !== false) return ''
  return `第${answer.line ?? 1}行第${answer.column ?? 1}列：${answer.error}`
}

// form: the reactive settings form that holds the templates under TEMPLATE_KEYS.
export function useTemplateCheck(form) {
  const errors = reactive(Object.fromEntries(TEMPLATE_KEYS.map((key) => [key, ''])))
  const timers = {}

  async function check(key) {
    const text = form[key]
    let answer
    try {
      answer = await call('App.CheckTemplate', String(text ?? ''))
    } catch (error) {
      console.warn('App.CheckTemplate failed:', error)
      return
    }
    if (form[key] !== text) return // a newer check is on its way
    errors[key] = problemText(answer)
  }

  for (const key of TEMPLATE_KEYS) {
    watch(
      () => form[key],
      () => {
        clearTimeout(timers[key])
        timers[key] = setTimeout(() => check(key), CHECK_DELAY_MS)
      },
    )
  }
  onScopeDispose(() => {
    for (const key of TEMPLATE_KEYS) clearTimeout(timers[key])
  })

  // voice: the one to speak with, by default the form's ("local": the local voice, to hear how
  // the replies will sound should the online voice fail).
  async function preview(key, voice = form.voice) {
    try {
      const answer = await call('App.Preview', String(form[key] ?? ''), String(voice ?? ''))
      if (answer?.ok === false) errors[key] = problemText(answer)
      else console.log('preview:', answer?.text)
    } catch (error) {
      console.warn('App.Preview failed:', error)
    }
  }

  return { errors, preview }
}
