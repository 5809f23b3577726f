# Front-end assets: nothing embedded yet.
set(KV_ASSET_SOURCES "")
