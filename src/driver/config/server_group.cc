/*
 * Turns an option file with numbered instance groups into one parameter list per instance, the
 * slave-option flags and the case's variables. groupInstanceCount has to run first: it refuses bad
 * numbers and gaps, and serverGroupOptions relies on its count when it looks up the group of each
 * number. References to an instance's port or socket become variable names here, to be filled in
 * later.
 */
#include "driver/config/server_group.h"

#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "driver/config/server_options.h"
#include "driver/config/suite_option_files.h"

namespace vantrel::driver {
namespace {

constexpr std::string_view kInstancePrefix = "mysqld.";

// The instance number of "[mysqld.N]", 0 for any other group, -1 for one
// whose suffix is no number in range.
int instanceNumber(std::string_view group) {
  if (!group.starts_with(kInstancePrefix)) return 0;
  const std::string_view digits = group.substr(kInstancePrefix.size());
  // Refusing a leading zero keeps "mysqld.01" from being a second name for instance 1. Two digits
  // at most also keep n small; "mysqld.17" passes here and fails the range test at the end.
  if (digits.empty() || digits.size() > 2 || digits.front() == '0') return -1;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n <= kMaxGroupInstances ? n : -1;
}

// What a group's values may name: the harness variables, the plugin the
// encryption suites load by name, and the instances' ports and sockets.
OptionReferenceValues groupReferences(int count) {
  OptionReferenceValues values = harnessReferences();
  values.env["FILE_KEY_MANAGEMENT_SO"] = "file_key_management.so";
  // The function lives on in the returned values after this call ends, so it holds its own copy of
  // count.
  values.instance = [count](std::string_view group,
                            std::string_view option) -> std::optional<std::string> {
    const int n = instanceNumber(group);
    if (n < 1 || n > count) return std::nullopt;
    if (option == "port") return "${" + instancePortVariable(n) + "}";
    if (option == "socket") return "${" + instanceSocketVariable(n) + "}";
    return std::nullopt;
  };
  return values;
}

bool sets(const std::vector<std::string>& parameters, std::string_view key) {
  for (const std::string& p : parameters) {
    // Both "server-id=5" and "loose_server_id=5" match the key "server_id", because optionKey
    // folds the spelling. The key passed in must already be in that folded form.
    if (optionKey(p.substr(0, p.find('='))) == key) return true;
  }
  return false;
}

}  // namespace

std::string instancePortVariable(int number) { return fmt::format("SERVER_MYPORT_{}", number); }
std::string instanceSocketVariable(int number) { return fmt::format("SERVER_MYSOCK_{}", number); }

base::Result<int> groupInstanceCount(const OptionFile& file, const std::string& path) {
  std::set<int> numbers;
  for (const OptionFileGroup& group : file.groups) {
    const int n = instanceNumber(group.name);
    if (n < 0) {
      return base::errorf("{}: [{}] is not a server number from 1 to {}", path, group.name,
                          kMaxGroupInstances);
    }
    if (n > 0) numbers.insert(n);
  }
  // The numbers are distinct and start from 1 at the lowest, so they have no gap exactly when 1 up
  // to their count are all present. With 1 and 3 the count is 2, and 2 is reported missing.
  for (int n = 1; n <= static_cast<int>(numbers.size()); ++n) {
    if (!numbers.contains(n)) return base::errorf("{}: [mysqld.{}] is missing", path, n);
  }
  return static_cast<int>(numbers.size());
}

base::Result<ServerGroupOptions> serverGroupOptions(const OptionFile& file, int count) {
  ServerGroupOptions out;
  const OptionReferenceValues references = groupReferences(count);
  bool directives = false;
  for (int n = 1; n <= count; ++n) {
    std::vector<std::string> parameters = instanceOptions(file, n, references).parameters;
    if (!sets(parameters, "server_id")) parameters.push_back(fmt::format("server-id={}", n));
    out.instances.push_back(std::move(parameters));
    const OptionFileGroup* own = file.group(fmt::format("{}{}", kInstancePrefix, n));
    bool slave = false;
    for (const std::string& d : own->directives) slave = slave || d == "use-slave-opt";
    directives = directives || slave;
    out.slaveOptions.push_back(slave);
  }
  // A directive in one instance's group makes the flags read above final for the whole file.
  // Without one, index 0 (instance 1) stays false and the rest turn true: three instances give
  // false, true, true.
  if (!directives) {
    for (int n = 1; n < count; ++n) out.slaveOptions[n] = true;
  }
  if (const OptionFileGroup* env = file.group("ENV")) {
    for (const OptionFileEntry& entry : env->entries) {
      auto value = resolveOptionReferences(entry.value.value_or(""), file, references);
      if (!value) return base::wrapf(value.error(), "[ENV] {}: {}", entry.name, value.error());
      out.environment.emplace_back(entry.name, std::move(*value));
    }
  }
  return out;
}

}  // namespace vantrel::driver
