// The named sessions of a running case and which one is current.
//
// `connect` registers a session under its name and makes it current,
// `connection` switches, `disconnect` and `dirty_close` take a session out.
// The current session is always one of the registered ones, or none after it
// was disconnected.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mysql/settings.h"

namespace vantrel::casescript {

struct Session;

class SessionTable {
 public:
  SessionTable();
  ~SessionTable();
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // Template for new sessions: the case's connection settings.
  mysql::ConnectionSettings config;

  // The current session, or null after it was disconnected.
  Session* current() const { return current_; }
  // The name the current session is registered under, or null.
  const std::string* currentName() const;

  Session* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  bool empty() const { return byName_.empty(); }
  size_t size() const { return byName_.size(); }

  // Registers `session` under `name` (not yet registered) and makes it current.
  Session& add(std::string name, std::unique_ptr<Session> session);
  // Makes the session registered under `name` current; false when there is none.
  bool select(std::string_view name);
  // Unregisters the session under `name` and hands it over; null when there
  // is none. Taking the current session leaves no session current.
  std::unique_ptr<Session> take(std::string_view name);

  // Visits every registered session (in no particular order).
  template <class F>
  void forEach(F&& f) const {
    for (const auto& [name, s] : byName_) f(name, *s);
  }

 private:
  std::unordered_map<std::string, std::unique_ptr<Session>> byName_;
  Session* current_ = nullptr;
};

}  // namespace vantrel::casescript
