// Arbitrary SQL text rewritten for the server through a case sandbox.
//
// The first byte picks the no-backslash-escapes state (bit 0) and which
// mappings the sandbox holds (bits 1 to 4: a written file, a written file
// whose copy has quotes and backslashes in its name, a fixture directory
// with such a name, a temporary directory); the rest is the statement.
//
// Invariants checked besides "no crash, no hang":
// - a sandbox that maps nothing returns the statement unchanged;
// - the only error is the script error for a write into the fixture;
// - the rewritten text cuts into as many tokens as the original, and every
//   token that changed is a quoted literal right after INFILE, OUTFILE,
//   DUMPFILE, "(" or FROM, still one literal in the same quotes, whose value
//   is the sandbox's readable path of the old value (or, after FROM, the old
//   value rewritten as a statement).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "casescript/files/case_sandbox.h"
#include "casescript/files/server_query.h"

using namespace vantrel;
using namespace vantrel::casescript;

namespace {

std::vector<std::string_view> tokens(std::string_view sql, bool noBackslashEscapes) {
  std::vector<std::string_view> out;
  for (size_t pos = 0; pos < sql.size();) {
    size_t end = sqlTokenEnd(sql, pos, noBackslashEscapes);
    if (end <= pos || end > sql.size()) std::abort();
    out.push_back(sql.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

bool skipped(std::string_view t) {
  char c = t.front();
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '#' || t.substr(0, 2) == "/*" ||
         (t.size() > 2 && t.substr(0, 2) == "--");
}

bool literal(std::string_view t) {
  return t.size() >= 2 && (t.front() == '\'' || t.front() == '"') && t.back() == t.front();
}

CaseSandbox sandbox(uint8_t pick) {
  CaseSandbox s;
  s.root = "/r";
  s.dir = "/c";
  if (pick & 1) s.paths["/r/a"] = "/c/0-a";
  if (pick & 2) s.paths["/r/q"] = "/c/1-q'\"\\x";
  if (pick & 4) s.dirs["/r/fx"] = CaseDir{"/f'x\\\"", false};
  if (pick & 8) s.dirs["/r/t"] = CaseDir{"/c/dirs/t", true};
  return s;
}

void checkChangedLiteral(CaseSandbox& s, std::string_view prev, std::string_view before,
                         std::string_view after, bool nbe) {
  // The server runs the body of an executable comment, so paths inside it
  // are rewritten too; the comment stays one of the same kind.
  for (std::string_view opener : {"/*!", "/*M!"}) {
    if (before.starts_with(opener)) {
      if (!after.starts_with(opener) || !after.ends_with("*/")) std::abort();
      return;
    }
  }
  if (!literal(before) || !literal(after) || before.front() != after.front()) std::abort();
  std::string oldValue = sqlStringValue(before, nbe);
  std::string newValue = sqlStringValue(after, nbe);
  if (base::equalFold(prev, "FROM") || base::equalFold(prev, "IMMEDIATE")) {
    auto inner = serverQuery(s, oldValue, nbe);
    if (!inner || *inner != newValue) std::abort();
    return;
  }
  if (!base::equalFold(prev, "INFILE") && !base::equalFold(prev, "OUTFILE") &&
      !base::equalFold(prev, "DUMPFILE") && prev != "(")
    std::abort();
  if (newValue != s.readable(oldValue)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool nbe = data[0] & 1;
  CaseSandbox s = sandbox(uint8_t(data[0] >> 1));
  std::string_view sql(reinterpret_cast<const char*>(data + 1), size - 1);

  auto rewritten = serverQuery(s, sql, nbe);
  if (!rewritten) {
    if (!rewritten.error().has(base::ErrorKind::kScript)) std::abort();
    if (rewritten.error().text().rfind("cannot write to fixture ", 0) != 0) std::abort();
    return 0;
  }
  if (s.paths.empty() && s.dirs.empty() && *rewritten != sql) std::abort();

  std::vector<std::string_view> before = tokens(sql, nbe);
  std::vector<std::string_view> after = tokens(*rewritten, nbe);
  if (before.size() != after.size()) std::abort();
  std::string_view prev;
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i] != after[i]) checkChangedLiteral(s, prev, before[i], after[i], nbe);
    if (!skipped(before[i])) prev = before[i];
  }
  return 0;
}
