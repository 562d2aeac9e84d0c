#include "driver/text/line_diff.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace vantrel::driver {
namespace {

// One step of the edit script, with the position in both texts at it.
struct Op {
  char sign;
  size_t oldPos;
  size_t newPos;
};

// The lines of a[from, from + n) and b[from, from + m) as numbers, equal
// lines sharing one, so that the search compares integers instead of texts.
void numberLines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                 size_t from, size_t n, size_t m, std::vector<int>& na, std::vector<int>& nb) {
  std::unordered_map<std::string_view, int> ids;
  auto number = [&](const std::vector<std::string_view>& lines, size_t count,
                    std::vector<int>& out) {
    out.reserve(count);
    for (size_t i = from; i < from + count; ++i)
      out.push_back(ids.emplace(lines[i], int(ids.size())).first->second);
  };
  number(a, n, na);
  number(b, m, nb);
}

// Myers' greedy search for a shortest edit script of a into b, at most
// `maxEdits` long. Appends the script's steps (positions relative to the
// starts of a and b) and returns true, or returns false past the bound.
bool shortestScript(const int* a, size_t n, const int* b, size_t m, size_t maxEdits,
                    std::vector<Op>& out) {
  const long N = long(n), M = long(m), maxD = long(maxEdits);
  const long off = maxD + 1;
  std::vector<long> v(size_t(2 * maxD + 3), 0);
  // trace[d] holds the furthest x of every diagonal -d..d after d edits.
  std::vector<std::vector<long>> trace;
  long found = -1;
  for (long d = 0; d <= maxD && found < 0; ++d) {
    for (long k = -d; k <= d; k += 2) {
      long x = (k == -d || (k != d && v[size_t(off + k - 1)] < v[size_t(off + k + 1)]))
                   ? v[size_t(off + k + 1)]
                   : v[size_t(off + k - 1)] + 1;
      long y = x - k;
      while (x < N && y < M && a[x] == b[y]) ++x, ++y;
      v[size_t(off + k)] = x;
      if (x >= N && y >= M) found = d;
    }
    trace.emplace_back(v.begin() + (off - d), v.begin() + (off + d + 1));
  }
  if (found < 0) return false;

  std::vector<Op> reversed;
  long x = N, y = M;
  for (long d = found; d > 0; --d) {
    const std::vector<long>& prev = trace[size_t(d - 1)];
    auto at = [&](long k) { return prev[size_t(k + d - 1)]; };
    const long k = x - y;
    const long prevK = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? k + 1 : k - 1;
    const long prevX = at(prevK), prevY = prevX - prevK;
    while (x > prevX && y > prevY) {
      --x, --y;
      reversed.push_back({' ', size_t(x), size_t(y)});
    }
    if (prevK == k + 1) {
      --y;
      reversed.push_back({'+', size_t(x), size_t(y)});
    } else {
      --x;
      reversed.push_back({'-', size_t(x), size_t(y)});
    }
  }
  while (x > 0 && y > 0) {
    --x, --y;
    reversed.push_back({' ', size_t(x), size_t(y)});
  }
  out.insert(out.end(), reversed.rbegin(), reversed.rend());
  return true;
}

// Within every run of changes, removals come before additions, as readers
// of unified diffs expect.
void orderChanges(std::vector<Op>& ops) {
  size_t i = 0;
  while (i < ops.size()) {
    if (ops[i].sign == ' ') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < ops.size() && ops[end].sign != ' ') ++end;
    std::stable_partition(ops.begin() + std::ptrdiff_t(i), ops.begin() + std::ptrdiff_t(end),
                          [](const Op& op) { return op.sign == '-'; });
    // The positions follow the new order: removals advance the old text
    // first, then additions the new one.
    size_t oldPos = ops[i].oldPos, newPos = ops[i].newPos;
    for (size_t j = i; j < end; ++j) {
      ops[j].oldPos = oldPos;
      ops[j].newPos = newPos;
      if (ops[j].sign == '-')
        ++oldPos;
      else
        ++newPos;
    }
    i = end;
  }
}

std::vector<Hunk> groupHunks(const std::vector<Op>& ops) {
  std::vector<Hunk> hunks;
  size_t i = 0;
  while (i < ops.size()) {
    if (ops[i].sign == ' ') {
      ++i;
      continue;
    }
    size_t begin = i >= kContextLines ? i - kContextLines : 0;
    // Extend over changes separated by at most twice the context.
    size_t end = i;
    for (;;) {
      while (end < ops.size() && ops[end].sign != ' ') ++end;
      size_t next = end;
      while (next < ops.size() && ops[next].sign == ' ') ++next;
      if (next < ops.size() && next - end <= 2 * kContextLines) {
        end = next;
        continue;
      }
      break;
    }
    const size_t stop = std::min(ops.size(), end + kContextLines);
    Hunk h;
    h.oldStart = ops[begin].oldPos;
    h.newStart = ops[begin].newPos;
    for (size_t j = begin; j < stop; ++j) {
      const Op& op = ops[j];
      h.lines.push_back({op.sign, op.sign == '+' ? op.newPos : op.oldPos});
      if (op.sign != '+') ++h.oldCount;
      if (op.sign != '-') ++h.newCount;
    }
    hunks.push_back(std::move(h));
    i = end;
  }
  return hunks;
}

}  // namespace

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    const size_t len = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return lines;
}

LineDiff diffLines(const std::vector<std::string_view>& oldLines,
                   const std::vector<std::string_view>& newLines) {
  // The common head and tail are set aside before the lines are numbered:
  // most of two long texts that differ a little is either.
  const std::vector<std::string_view>& a = oldLines;
  const std::vector<std::string_view>& b = newLines;
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
    ++tail;
  LineDiff diff;
  if (head == a.size() && head == b.size()) return diff;

  const size_t n = a.size() - head - tail, m = b.size() - head - tail;
  std::vector<int> middleA, middleB;
  numberLines(a, b, head, n, m, middleA, middleB);
  // Only the context next to the middle matters for the hunks.
  std::vector<Op> ops;
  const size_t lead = std::min(head, kContextLines);
  for (size_t i = head - lead; i < head; ++i) ops.push_back({' ', i, i});
  const size_t maxEdits = std::min({kMaxEdits, n + m, kEditWorkBudget / (n + m + 1) + 1});
  std::vector<Op> middle;
  if (!shortestScript(middleA.data(), n, middleB.data(), m, maxEdits, middle)) {
    diff.bounded = true;
    middle.clear();
    for (size_t i = 0; i < n; ++i) middle.push_back({'-', i, 0});
    for (size_t j = 0; j < m; ++j) middle.push_back({'+', n, j});
  }
  for (Op op : middle) ops.push_back({op.sign, op.oldPos + head, op.newPos + head});
  const size_t trail = std::min(tail, kContextLines);
  for (size_t i = 0; i < trail; ++i) ops.push_back({' ', head + n + i, head + m + i});
  orderChanges(ops);
  diff.hunks = groupHunks(ops);
  return diff;
}

}  // namespace vantrel::driver
