// Runs before the page's modules. When they fail to load, the sign-in buttons still
// answer, with a message that says so; the modules replace this handler when they run.
(function () {
  'use strict';
  console.log('[Quillmark] Fallback script loaded');
  window.handleLoginClick = function (provider) {
    console.log('[Quillmark] Login clicked for:', provider);
    window.alert('Login clicked: ' + provider + '\nIf you see this, the module script failed to load.');
  };
  var buttons = document.querySelectorAll('[data-login]');
  for (var i = 0; i < buttons.length; i += 1) {
    buttons[i].onclick = function () {
      window.handleLoginClick(this.getAttribute('data-login'));
    };
  }
})();
