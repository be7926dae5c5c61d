// The OBS overlay: its address, copied for the streamer to paste into a browser source.

import { ref } from 'vue'
import { overlayAddress } from '../bridge.js'

// The note under the address when the page server could not take its fixed port.
export function portNote(address) {
  if (address.preferredPort && !address.onPreferredPort) {
    return `固定端口 ${address.preferredPort} 被占用，本次使用端口 ${address.port}；OBS 中的地址需重新复制`
  }
  return ''
}

// clipboard: where "复制" writes (navigator.clipboard by default).
export function useOverlay({ clipboard = () => navigator.clipboard } = {}) {
  const overlay = ref(null)
  const note = ref('')

  async function load(renew = false) {
    try {
      overlay.value = await overlayAddress(renew)
    } catch (error) {
      console.warn('overlay address:', error)
      return
    }
    note.value = portNote(overlay.value)
  }

  async function copy() {
    if (!overlay.value) await load()
    if (!overlay.value) return
    try {
      await clipboard().writeText(overlay.value.url)
      note.value = note.value || '已复制 OBS 地址'
    } catch (error) {
      // No clipboard (an insecure context or a refusal): the address is shown to copy by hand.
      console.warn('clipboard:', error)
      note.value = '请手动复制上面的地址'
    }
  }

  async function renew() {
    await load(true)
    if (overlay.value) note.value = '已生成新地址，旧地址已失效'
  }

  return { overlay, note, load, copy, renew }
}
