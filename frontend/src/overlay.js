// The OBS overlay page (/overlay?key=…): plays the clips the control page plays, in the same
// order, and shows the last one as a caption when the address asks for it (&caption=1). Its key
// opens the event stream and the clips, nothing else.
import { createOverlayQueue } from './overlay_queue.js'

const params = new URLSearchParams(location.search)
const key = params.get('key') || ''
const caption = document.getElementById('caption')
caption.hidden = params.get('caption') !== '1'

// What has sounded, in order, for whoever looks at the page (the browser tests do).
window.__overlayPlayed = []

const queue = createOverlayQueue({
  makeAudio: (url) => new Audio(url),
  onPlaying: (clip) => {
    caption.textContent = clip.text
    window.__overlayPlayed.push({ id: clip.id, text: clip.text })
  },
})

const events = new EventSource('/bridge/events?key=' + encodeURIComponent(key))
events.addEventListener('utterance', (event) => queue.take(event.data))
