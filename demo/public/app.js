// Client script of the demo site: theme toggle, the player's full-screen control, language
// picker, the error boundary, the concurrent sign-in dialog and the retry button of the sign-in
// page.
(function () {
  'use strict';
  var root = document.documentElement;

  function store(key, value) {
    try { localStorage.setItem(key, value); } catch (e) { /* private mode */ }
  }

  document.addEventListener('click', function (event) {
    var toggle = event.target.closest && event.target.closest('[data-site-theme-toggle]');
    if (toggle) {
      var dark = !root.classList.contains('dark');
      root.classList.toggle('dark', dark);
      store('darkMode', dark ? 'true' : 'false');
      store('darkModeSource', 'user');
      return;
    }
    // The player's full-screen control: the player element itself goes full screen.
    var fullscreen = event.target.closest && event.target.closest('[data-site-fullscreen]');
    if (fullscreen) {
      var player = fullscreen.closest('[data-site-player]');
      if (document.fullscreenElement) document.exitFullscreen();
      else if (player && player.requestFullscreen) player.requestFullscreen();
      return;
    }
    var retry = event.target.closest && event.target.closest('[data-site-login-retry], [data-site-reload]');
    if (retry) location.reload();
  });

  document.querySelectorAll('[data-site-language]').forEach(function (picker) {
    picker.addEventListener('change', function () {
      document.cookie = 'bemtaro.locale=' + encodeURIComponent(picker.value) +
        '; Path=/; Max-Age=31536000; SameSite=Lax; Secure';
      location.reload();
    });
  });

  // Error boundary: the desktop shell may take the error over by cancelling the event; the
  // page then keeps a blank placeholder instead of its own error screen.
  var failing = document.querySelector('[data-site-error-status]');
  if (failing) {
    var status = Number(failing.getAttribute('data-site-error-status')) || 500;
    var slot = failing.querySelector('[data-site-error-slot]');
    var event = new CustomEvent('bemtaro:page-error', { cancelable: true, detail: { status: status } });
    var handled = !window.dispatchEvent(event);
    if (handled) {
      slot.innerHTML = '';
      slot.setAttribute('data-site-error-placeholder', 'true');
    } else {
      slot.innerHTML = '<h1>Something went wrong</h1><p>Error ' + status +
        '. Please try again in a moment.</p><button type="button" class="btn" data-site-reload>Reload</button>';
    }
  }

  // Concurrent sign-in: the session was taken over elsewhere.
  if (document.body && document.body.getAttribute('data-site-session-conflict') === 'true') {
    var next = location.pathname + location.search;
    var loginUrl = '/login?next=' + encodeURIComponent(next);
    window.dispatchEvent(new CustomEvent('bemtaro:auth-redirect', {
      detail: { errorKey: 'auth.concurrentLogin', loginUrl: loginUrl },
    }));
    var dialog = document.createElement('div');
    dialog.className = 'dialog-backdrop';
    dialog.innerHTML = '<div class="dialog" role="dialog" aria-modal="true" aria-labelledby="conflict-title">' +
      '<h2 id="conflict-title">Signed in somewhere else</h2>' +
      '<p>Your account was used to sign in on another device. Sign in again to continue here.</p>' +
      '<div class="actions"><button type="button" class="btn ghost" data-site-dialog-dismiss>Not now</button>' +
      '<button type="button" class="btn" data-site-dialog-login>Sign in again</button></div></div>';
    document.body.appendChild(dialog);
    dialog.querySelector('[data-site-dialog-dismiss]').addEventListener('click', function () { dialog.remove(); });
    dialog.querySelector('[data-site-dialog-login]').addEventListener('click', function () { location.assign(loginUrl); });
  }
})();
