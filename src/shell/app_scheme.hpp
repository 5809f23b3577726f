#pragma once
// kestrova://app/… : the embedded front end, served by exact path.
#include <webkit2/webkit2.h>

namespace kv::shell {

// Registers the scheme on `context` as secure and CORS-enabled.
void register_app_scheme(WebKitWebContext* context);

}  // namespace kv::shell
