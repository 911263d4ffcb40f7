'use strict';
// Assistant dialog: adds its dialog to the page. It keeps its own names
// inside this function and adds nothing global.
(function () {
})();
