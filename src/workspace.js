'use strict';
// Back-office workspace: adds its views, dialog and rail to the counter page.
// It keeps its own names inside this function and adds nothing global.
(function () {
  // The settings dialog's "Open isolated profile" (behaviour in app.js).
  $('openProfile').addEventListener('click', () => openServerProfile());
})();
