#pragma once
// PostgreSQL's own programs (pg_dump) reach the server on a connection of
// their own, which the pool's statement watch never sees. A server that
// stopped still has its kernel acknowledge every packet, so such a program
// would wait as long as the stall: the same rule as the pool's is applied to
// it from outside, on a copy of its socket.
#include <sys/types.h>

#include <chrono>
#include <functional>

namespace kv {

// For ChildSpec::give_up: true once the program's connection has waited
// `limit` for a server that does not answer. Where the program's socket
// cannot be reached, never.
std::function<bool(pid_t)> gives_up_on_silent_server(std::chrono::milliseconds limit);

}  // namespace kv
