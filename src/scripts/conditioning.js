// Page conditioning: runs in the top-level document of every shell window before the page's own
// scripts. It takes away what makes the terminal feel like a web page in a box (the browser's
// context menu, selectable labels, browser keys, history buttons, zoom by accident, navigation
// by a dropped file) and routes full screen to the window, which has no browser around it.
// Nothing here may throw into the page: every part stands on its own.
(function () {
  'use strict';

  function cancel(event) {
    event.preventDefault();
  }

  // The browser's menu (Reload, Save as, ...) never shows over the terminal, but stays where
  // somebody works with text: copying an order id is a real thing to do.
  function keeps_menu(event) {
    var target = event.target;
    if (target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement) return true;
    if (target instanceof HTMLElement && target.isContentEditable) return true;
    var selection = window.getSelection();
    return selection !== null && String(selection) !== '';
  }
  window.addEventListener('contextmenu', function (event) {
    if (!keeps_menu(event)) event.preventDefault();
  });

  // Labels and chrome cannot be selected; figures, prices and anything typed into can.
  try {
    var style = document.createElement('style');
    style.textContent =
      ':root { -webkit-user-select: none; user-select: none; }\n' +
      'input, textarea, [contenteditable], td, .price, .mono, .num, .account-number, ' +
      '.figure-value, code, pre { -webkit-user-select: text; user-select: text; }\n';
    var attach = function () {
      if (document.documentElement) document.documentElement.appendChild(style);
    };
    if (document.documentElement) {
      attach();
    } else {
      // The script can run before the parser has made the root element.
      document.addEventListener('DOMContentLoaded', attach, { once: true });
    }
  } catch (e) {
    // A document that cannot take a style keeps the page's own rules; full screen still matters.
  }

  // A file dropped on the window would navigate to it and replace the terminal; nothing in the
  // application takes a file.
  window.addEventListener('dragover', cancel);
  window.addEventListener('drop', cancel);

  // Find bar, printing and reload (with its white flash) are gone on every keyboard layout: the
  // letter comes from the physical key, because Ctrl with the R key still reloads where that
  // key types another letter.
  window.addEventListener(
    'keydown',
    function (event) {
      if (!event.ctrlKey && event.key !== 'F5') return;
      var physical = /^Key([A-Z])$/.exec(event.code || '');
      var letter = physical ? physical[1].toLowerCase() : String(event.key).toLowerCase();
      if (letter === 'f' || letter === 'p' || letter === 'r' || event.key === 'F5') {
        event.preventDefault();
      }
    },
    true
  );

  // The window has no history worth walking; a thumb resting on the side of the mouse is not a
  // request to go back.
  window.addEventListener(
    'mousedown',
    function (event) {
      if (event.button === 3 || event.button === 4) event.preventDefault();
    },
    true
  );
  window.addEventListener(
    'keydown',
    function (event) {
      if (event.altKey && (event.key === 'ArrowLeft' || event.key === 'ArrowRight')) {
        event.preventDefault();
      }
    },
    true
  );

  // Ctrl with the wheel is a hand resting on Ctrl while scrolling a chart; Ctrl with plus, minus
  // or zero stays: that is somebody asking for larger text.
  window.addEventListener(
    'wheel',
    function (event) {
      if (event.ctrlKey) event.preventDefault();
    },
    { passive: false }
  );

  // Full screen belongs to the window. The bridge may not exist yet when a document is created,
  // so the window is looked up each time it is needed.
  function current_window() {
    try {
      var shell = window.__SHELL__;
      if (!shell || typeof shell.currentWindow !== 'function') return null;
      var win = shell.currentWindow();
      return win ? win : null;
    } catch (e) {
      return null;
    }
  }

  var full = false;

  function set_full(on) {
    var win = current_window();
    if (!win) return Promise.resolve();
    var asked;
    try {
      asked = Promise.resolve(win.setFullscreen(on));
    } catch (e) {
      asked = Promise.reject(e);
    }
    return asked.then(
      function () {
        full = on;
        document.dispatchEvent(new Event('fullscreenchange'));
      },
      function () {}
    );
  }

  try {
    Object.defineProperty(document, 'fullscreenElement', {
      configurable: true,
      get: function () {
        return full ? document.documentElement : null;
      }
    });
    document.exitFullscreen = function () {
      return set_full(false);
    };
    // Whatever element asks, the whole window goes full screen: the page's own menu item works
    // unchanged.
    Element.prototype.requestFullscreen = function () {
      return set_full(true);
    };
  } catch (e) {
    // Left as the engine made them.
  }

  // F11 reads the window's real state rather than the flag: the window can be full screen by
  // other means (restored that way, or set by the page through the bridge).
  window.addEventListener(
    'keydown',
    function (event) {
      if (event.key !== 'F11') return;
      var win = current_window();
      if (!win) return;
      event.preventDefault();
      var asked;
      try {
        asked = Promise.resolve(win.isFullscreen());
      } catch (e) {
        asked = Promise.reject(e);
      }
      asked.then(
        function (now) {
          return set_full(!now);
        },
        function () {
          return set_full(!full);
        }
      );
    },
    true
  );
})();
