// Operator panel: session control, live captions from the caption socket, overlay windows,
// the "Audio & captions" view and the settings view. Talks to the local server only over
// its JSON interface. One module per card and view section; this one wires them, shows the
// first state and keeps the status record and the overlay state fresh.

import { renderErrors } from "./shared/error-list.js";
import * as forms from "./shared/forms.js";
import { refreshStatus } from "./shared/status.js";
import * as captionsCard from "./cards/captions.js";
import * as sessionCard from "./cards/session.js";
import * as overlayCard from "./cards/overlays.js";
import * as settingsView from "./settings/view.js";
import * as captionsPage from "./settings/captions-page.js";
import * as translationLog from "./settings/translation-log.js";
import * as relay from "./settings/relay.js";
import * as condense from "./settings/condense.js";
import * as glossary from "./settings/glossary.js";
import * as signIn from "./settings/sign-in.js";
import * as controlsView from "./controls/view.js";
import * as microphone from "./controls/microphone.js";
import * as languages from "./controls/languages.js";
import * as testCaption from "./controls/test-caption.js";
import * as captionDisplay from "./controls/caption-display.js";

const POLL_MS = 5000;

for (const part of [signIn, captionsCard, sessionCard, overlayCard, controlsView, microphone, captionDisplay,
  languages, testCaption, settingsView, captionsPage, relay, translationLog, glossary, condense, forms]) {
  part.wire();
}

sessionCard.updateModeFields();
renderErrors();
refreshStatus();
overlayCard.loadScreens();
overlayCard.refreshOverlayStatus();
captionsCard.connectSocket();
setInterval(refreshStatus, POLL_MS);
setInterval(overlayCard.refreshOverlayStatus, POLL_MS);
