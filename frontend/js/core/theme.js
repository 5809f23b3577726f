// The light and dark colours: the frame's toggle, remembered for the next
// start (js/theme.js applies the remembered choice before the first paint).
(function () {
  const { byId, writeStore } = KVCore;

  KVCore.wireTheme = function () {
    const theme = byId('themeToggle');
    if (theme) {
      theme.addEventListener('click', () => {
        const root = document.documentElement;
        const next = root.getAttribute('data-bs-theme') === 'dark' ? 'light' : 'dark';
        root.setAttribute('data-bs-theme', next);
        root.style.colorScheme = next;
        writeStore('lte-theme', next);
      });
    }
  };
})();
