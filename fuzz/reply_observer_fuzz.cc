// Feeds arbitrary bytes to a reply observer in chunks chosen by the input and
// checks that (1) nothing crashes, (2) the result is the same as feeding the
// bytes whole, (3) nothing the observer keeps outgrows the input, and (4)
// captured rows read the same as strings and as views.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "casescript/session/reply_observer.h"

using vantrel::casescript::ReplyObserver;

namespace {

size_t keptBytes(const ReplyObserver& o) {
  size_t n = o.pending.size() + (o.continuation ? o.continuation->size() : 0);
  n += o.rawRows.bytes();
  for (const auto& s : o.sets) {
    n += s.info.size();
    for (const auto& c : s.columns)
      for (const auto& name : c.names) n += name.size();
  }
  return n;
}

bool sameState(const ReplyObserver& a, const ReplyObserver& b) {
  return a.serverStatus == b.serverStatus && a.hasStatus == b.hasStatus && a.inRows == b.inRows &&
         a.rawRows == b.rawRows && a.continuation == b.continuation &&
         a.warningCount == b.warningCount && a.previous == b.previous && a.pending == b.pending &&
         a.sets == b.sets && a.columnsLeft == b.columnsLeft && a.header == b.header &&
         a.afterColumns == b.afterColumns;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: observer flags; second: chunking seed.
  const uint8_t flags = data[0];
  uint32_t seed = data[1] | 1u;
  std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  auto make = [&] {
    ReplyObserver o;
    o.textRows = flags & 1;
    o.metadata = flags & 2;
    o.trackCap = flags & 4;
    return o;
  };
  ReplyObserver whole = make();
  whole.feed(bytes);

  ReplyObserver chunked = make();
  std::string_view rest = bytes;
  while (!rest.empty()) {
    seed = seed * 1103515245u + 12345u;
    size_t n = 1 + (seed >> 16) % 17;
    if (n > rest.size()) n = rest.size();
    chunked.feed(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  if (!sameState(whole, chunked)) std::abort();
  if (keptBytes(chunked) > bytes.size()) std::abort();
  if (chunked.sets.size() > bytes.size() / 5 + 1) std::abort();

  // Decode whatever rows were captured with a column count from the flags,
  // as strings and as views: both must read the same values or fail alike.
  std::vector<std::optional<std::string>> row(flags >> 4);
  std::vector<std::optional<std::string_view>> views(flags >> 4);
  while (!chunked.rawRows.empty()) {
    const bool asStrings = static_cast<bool>(chunked.readTextRow(row));
    const bool asViews = static_cast<bool>(whole.readTextRow(views));
    if (asStrings != asViews) std::abort();
    if (!asStrings) continue;
    for (size_t i = 0; i < row.size(); ++i) {
      if (row[i].has_value() != views[i].has_value()) std::abort();
      if (row[i] && *row[i] != *views[i]) std::abort();
    }
  }
  if (!whole.rawRows.empty()) std::abort();

  std::string out;
  for (const auto& s : chunked.sets) {
    s.printMetadata(out, {}, nullptr);
    s.printFooter(out, {.info = true, .track = true}, 0, false);
  }
  return 0;
}
