/*
 * Owns the sessions in a map and marks the current one with a raw pointer, so code that removes an
 * entry must also keep that pointer from dangling.
 */
#include "casescript/session/session_table.h"

#include "casescript/session/session.h"

namespace vantrel::casescript {

// Out of line: destroying the sessions needs the complete session type.
SessionTable::SessionTable() = default;
SessionTable::~SessionTable() = default;

const std::string* SessionTable::currentName() const {
  // Matches by address; the returned pointer refers to the map's own key and is valid only while
  // that entry stays.
  for (const auto& [name, s] : byName_)
    if (s.get() == current_) return &name;
  return nullptr;
}

Session* SessionTable::find(std::string_view name) const {
  auto it = byName_.find(std::string(name));
  return it == byName_.end() ? nullptr : it->second.get();
}

Session& SessionTable::add(std::string name, std::unique_ptr<Session> session) {
  // Bound before the move empties `session`; the object keeps its address under the map's
  // ownership.
  Session& s = *session;
  byName_[std::move(name)] = std::move(session);
  current_ = &s;
  return s;
}

bool SessionTable::select(std::string_view name) {
  Session* s = find(name);
  if (!s) return false;
  current_ = s;
  return true;
}

std::unique_ptr<Session> SessionTable::take(std::string_view name) {
  auto it = byName_.find(std::string(name));
  if (it == byName_.end()) return nullptr;
  std::unique_ptr<Session> owned = std::move(it->second);
  byName_.erase(it);
  // Taking a session that is not current leaves the selection alone.
  if (current_ == owned.get()) current_ = nullptr;
  return owned;
}

}  // namespace vantrel::casescript
