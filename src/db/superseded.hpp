#pragma once
// A search a person has typed past. Each key typed asks again; the answer to
// an older text is of no use once a newer one is asked, so the statement
// still running for it is cancelled on the server, and a call that has not
// reached the database yet never sends one.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "db/pool.hpp"

namespace kv::db {

class SearchTurn;

// The calls of one search (one command asked by one field) take turns: the
// newer ends the older.
class SearchTurns {
 public:
  // The turn of a new call of `search`; the call before it is superseded,
  // and the statement it runs, if any, cancelled. Never waits for the
  // server: the cancel goes out on a thread of its own.
  std::shared_ptr<SearchTurn> next(const std::string& search);

 private:
  friend class SearchTurn;
  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<SearchTurn>> current_;
};

// The program's one set of turns.
SearchTurns& search_turns();

class SearchTurn {
 public:
  explicit SearchTurn(SearchTurns& turns) : turns_(turns) {}
  ~SearchTurn();
  SearchTurn(const SearchTurn&) = delete;
  SearchTurn& operator=(const SearchTurn&) = delete;

  // Whether a newer call took this one's place.
  bool superseded() const;

  // While one of these lives, a newer call cancels the statement `conn`
  // runs. Taken once the call has its connection; it ends before the
  // connection goes home, and the connection goes home only once the
  // cancel has ended, so a cancel never reaches another call's statement.
  class Running {
   public:
    Running(const std::shared_ptr<SearchTurn>& turn, PooledConnection& conn);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    // False when the call was superseded before it sent anything.
    bool admitted() const { return admitted_; }

   private:
    std::shared_ptr<SearchTurn> turn_;
    bool admitted_ = true;
  };

 private:
  friend class SearchTurns;
  void supersede_locked();

  SearchTurns& turns_;
  bool superseded_ = false;                 // under turns_.mutex_
  PooledConnection* running_on_ = nullptr;  // under turns_.mutex_
};

}  // namespace kv::db
