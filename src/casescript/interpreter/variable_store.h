// The script variables of one case: named texts (lower-case names), each
// holding a share of the case's memory budget as large as what it keeps, so
// that all values together stay within the budget and a value that shrinks
// or is replaced gives its share back.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "casescript/script/memory_budget.h"

namespace vantrel::casescript {

class VariableStore {
 public:
  using Map = std::unordered_map<std::string, std::string>;

  // Draws on `budget`, which must outlive the store; without one the values
  // are not counted.
  explicit VariableStore(MemoryBudget* budget = nullptr) : share_(budget) {}

  // The value of `name` (lower-case), or null when it is not set.
  const std::string* find(const std::string& name) const;
  bool contains(const std::string& name) const { return values_.contains(name); }
  // The value of `name`, or the empty text.
  const std::string& value(const std::string& name) const;
  // Every variable, for the environment of shell steps.
  const Map& all() const { return values_; }

  // Stores `value` as `name`. Error: "the value of $<name>" over the budget,
  // with the variable unchanged.
  base::Status set(const std::string& name, std::string value);
  // Appends `tail` to the value of `name`, which must be set, in place: a
  // value built step by step costs time in proportion to what is appended.
  // Error as for `set`, with the value unchanged.
  base::Status append(const std::string& name, std::string_view tail);
  // Grows the value of `name`, which must be set, by `extra` bytes that
  // `fill` appends to it in place (the value has room for them when it is
  // called). Errors: as for `set`, or that of `fill`; the value is as before.
  base::Status grow(const std::string& name, size_t extra,
                    const std::function<base::Status(std::string&)>& fill);
  // Stores a value the interpreter sets itself (an error number, a session
  // name): counted, but never refused.
  void put(const std::string& name, std::string value);

 private:
  // What a variable holds: its name and the capacity of its value.
  static size_t footprint(const std::string& name, const std::string& value) {
    return name.size() + value.capacity();
  }
  void recount(size_t before, size_t after) { share_.force(share_.bytes() - before + after); }
  // Puts `value` in place of the one at `it` (or adds it at the end).
  void store(Map::iterator it, const std::string& name, std::string value);

  Map values_;
  BudgetShare share_;
};

}  // namespace vantrel::casescript
