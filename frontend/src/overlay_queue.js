// The OBS overlay's queue: plays the announced clips one after another, each to its end (or to
// its failure), every clip once however often the event stream delivers it. It reports nothing
// to the backend: the overlay only listens, and the speech queue counts a clip as played once
// its length has passed.
//
// It knows nothing of the page around it: it is given the functions to use.
//   makeAudio(url)   a new audio element
//   onPlaying(clip)  a clip {id, text, url, ...} has started to sound (each 'playing' of its
//                    element: a clip that stalls and goes on again says so again)
export function createOverlayQueue({ makeAudio, onPlaying }) {
  const waiting = []
  const seen = new Set()
  let playing = false

  function next() {
    if (playing) return
    const clip = waiting.shift()
    if (!clip) return
    playing = true
    const audio = makeAudio(clip.url)
    let over = false
    const done = () => {
      if (over) return
      over = true
      playing = false
      next()
      // Its media pipeline (decoder, sound stream, buffers) goes now, not whenever the element is
      // collected: an overlay left open for a whole show would grow with every clip. (The player's
      // release does the same; the overlay's script stands alone in its page, so it shares no
      // module with the control page's.)
      if (typeof audio.removeAttribute === 'function' && typeof audio.load === 'function') {
        audio.removeAttribute('src')
        audio.load()
      }
    }
    audio.addEventListener('playing', () => onPlaying(clip))
    audio.addEventListener('ended', done)
    audio.addEventListener('error', done)
    let started
    try {
      started = audio.play()
    } catch (error) {
      started = Promise.reject(error)
    }
    Promise.resolve(started).catch(done)
  }

  // Takes the data of one "utterance" event: a JSON array of clips {id, kind, text, url}. Data
  // that is not JSON, entries without an address and clips already taken are left out.
  function take(data) {
    let list
    try {
      list = JSON.parse(data)
    } catch {
      return
    }
    for (const clip of Array.isArray(list) ? list : []) {
      if (!clip || typeof clip.url !== 'string' || seen.has(clip.id)) continue
      seen.add(clip.id)
      waiting.push(clip)
    }
    next()
  }

  return { take }
}
