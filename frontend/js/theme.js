// Runs in the head, before the first paint: the stored or the desktop's theme.
(function () {
  let theme = null;
  try { theme = window.localStorage.getItem('lte-theme'); } catch (_) { theme = null; }
  if (theme !== 'dark' && theme !== 'light') {
    theme = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
  }
  document.documentElement.setAttribute('data-bs-theme', theme);
  document.documentElement.style.colorScheme = theme;
})();
