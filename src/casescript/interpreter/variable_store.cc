#include "casescript/interpreter/variable_store.h"

#include <fmt/format.h>

#include <algorithm>

namespace vantrel::casescript {
namespace {

std::string what(const std::string& name) { return fmt::format("the value of ${}", name); }

const std::string kEmpty;

}  // namespace

const std::string* VariableStore::find(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

const std::string& VariableStore::value(const std::string& name) const {
  const std::string* found = find(name);
  return found != nullptr ? *found : kEmpty;
}

base::Status VariableStore::set(const std::string& name, std::string value) {
  auto it = values_.find(name);
  const size_t before = it == values_.end() ? 0 : footprint(it->first, it->second);
  const size_t after = footprint(name, value);
  // The old value is still held while the new one is stored, so the new one
  // must fit beside it; freeing the old one then gives its share back.
  VT_TRY(share_.resize(share_.bytes() + after, what(name)));
  store(it, name, std::move(value));
  recount(before + after, after);
  return base::ok();
}

void VariableStore::store(Map::iterator it, const std::string& name, std::string value) {
  if (it == values_.end()) {
    values_.emplace(name, std::move(value));
    return;
  }
  // A swap, not a move: moving a short value into a long one would copy it
  // into the long one's buffer and keep that buffer alive. The old buffer
  // goes with `value`.
  it->second.swap(value);
}

base::Status VariableStore::append(const std::string& name, std::string_view tail) {
  return grow(name, tail.size(), [&](std::string& value) {
    value.append(tail);
    return base::ok();
  });
}

base::Status VariableStore::grow(const std::string& name, size_t extra,
                                 const std::function<base::Status(std::string&)>& fill) {
  std::string& stored = values_.at(name);
  const size_t size = stored.size() + extra;
  if (size > stored.capacity()) {
    // Growth at least doubles the capacity, as a string's own growth would,
    // so that building a value by many small appends stays linear; the new
    // buffer is taken while the old one still exists.
    const size_t before = footprint(name, stored);
    size_t grown = name.size() + std::max(size, stored.capacity() * 2);
    if (!share_.resize(share_.bytes() + grown, what(name))) {
      // Short of room for doubling: grow to exactly what is needed.
      grown = name.size() + size;
      VT_TRY(share_.resize(share_.bytes() + grown, what(name)));
    }
    stored.reserve(grown - name.size());
    recount(before + grown, footprint(name, stored));
  }
  const size_t old = stored.size();
  if (base::Status filled = fill(stored); !filled) {
    stored.resize(old);
    return filled;
  }
  return base::ok();
}

void VariableStore::put(const std::string& name, std::string value) {
  auto it = values_.find(name);
  const size_t before = it == values_.end() ? 0 : footprint(it->first, it->second);
  const size_t after = footprint(name, value);
  store(it, name, std::move(value));
  recount(before, after);
}

}  // namespace vantrel::casescript
