#pragma once
// A statement the server does not answer within its bound is cut on the
// client's side. A server that stopped (a hung disk, a machine half gone)
// still has its kernel acknowledge every packet, so neither the server's own
// statement_timeout nor the socket's keepalives and tcp_user_timeout ever end
// the wait. The watch sends the server a cancel request and shuts the
// connection's socket: the waiting call fails at once as a lost connection
// and the pool drops it.
//
// The kernel's record of the socket says when it last sent and received, in
// ticks of a few milliseconds: a statement sent in the tick its last answer
// came in could not be told from an answered one. So the connection notes
// each answer itself (its sent-byte count then, see AnswerMark): a statement
// is outstanding exactly while more has gone out since.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <libpq-fe.h>

#include "db/connection.hpp"

namespace kv::db {

// A cancel request on its way to the server (see StatementWatch::cancel).
class CancelRequest;

// How long the connection on socket `fd` has waited for the server: since it
// last sent, when nothing has come back since (the kernel's record of the
// connection). A result that streams in is no wait. The record counts in
// ticks of a few milliseconds: a send in the same tick as the last receipt
// is taken as answered unless `same_tick_waits` (a program that sends its
// next statement as soon as an answer comes, and is never busy for long
// between them: another program's connection, whose answers we cannot
// see). Nothing when the socket cannot tell.
std::optional<std::chrono::milliseconds> waiting_for_server(int fd, bool same_tick_waits = false);

// Notes in `mark` every answer `conn` receives, from then on, reconnects
// included. False when libpq refuses.
bool note_answers(PGconn* conn, AnswerMark& mark);

// How long the watched connection on socket `fd` has waited for the server:
// nothing sent since its last answer is no wait; else since the later of
// its last send and its last receipt, so a result that streams in is no
// wait either. Nothing when the socket cannot tell.
std::optional<std::chrono::milliseconds> waiting_for_answer(int fd, const AnswerMark& mark);

class StatementWatch {
 public:
  explicit StatementWatch(std::chrono::milliseconds bound);
  ~StatementWatch();
  StatementWatch(const StatementWatch&) = delete;
  StatementWatch& operator=(const StatementWatch&) = delete;

  // From when a connection leaves the pool until it is home again; each
  // statement it sends meanwhile waits at most the bound for the server.
  // Taken by the thread that uses the connection, while it is idle.
  void watch(Connection& conn);
  void unwatch(Connection& conn);
  std::chrono::milliseconds bound() const { return bound_; }

  // Asks the server to cancel what the watched `conn` runs, once, and
  // returns at once: the request waits for the server in a process of its
  // own, never on the caller or under any lock of the caller's. Requests
  // still waiting when the watch ends get a short grace, then are ended.
  void cancel(Connection& conn);
  // Whether nothing sent to cancel what `conn` ran can still reach the
  // server: waits for the request, at most the bound from when it was sent.
  // False when it did not end by then: a cancel the server has yet to read
  // would end whatever the connection runs next, so it must not be reused.
  bool cancel_settled(Connection& conn);

 private:
  struct Line;
  void run();
  void cut_silent_lines();
  void send_cancel_locked(Line& line);
  void forget_ended_cancels_locked();
  void end_cancels();

  const std::chrono::milliseconds bound_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<const Connection*, std::shared_ptr<Line>> lines_;
  std::vector<std::shared_ptr<CancelRequest>> cancels_;  // sent, not yet ended
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kv::db
