// Placeholder page: proves the command round trip through the native bridge.
const out = document.getElementById('config');

window.quillmark
  .invoke('get_config', {})
  .then((config) => {
    out.textContent = JSON.stringify(config);
    out.dataset.state = 'answered';
  })
  .catch((error) => {
    out.textContent = String(error && error.message ? error.message : error);
    out.dataset.state = 'failed';
  });
