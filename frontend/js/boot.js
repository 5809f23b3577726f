// Last of the page's scripts: every screen has registered itself by now.
KV.boot();
