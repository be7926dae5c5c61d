import { createApp } from 'vue'
import { provideGlobalConfig } from 'element-plus'
import App from './App.vue'
import { locale } from './locale.js'

// The components come one by one, as the templates use them (vite.config.js); Element Plus's own
// words (an empty list, a placeholder, what it reads out) in Chinese for all of them.
const app = createApp(App)
provideGlobalConfig({ locale }, app, true)
app.mount('#app')
