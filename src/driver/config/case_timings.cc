/*
 * Converts the map of case durations to and from its text form and derives a queue order from it.
 * Reading runs from the file through parseTimings, which passes each duration to parseSeconds and
 * gives up at the first malformed line. Writing runs through formatTimings into an atomic
 * replacement of the file. No state is kept between calls: the map is handed in and returned.
 */
#include "driver/config/case_timings.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/file_read.h"
#include "base/text.h"
#include "driver/files/atomic_file.h"

namespace vantrel::driver {
namespace {

// Seconds as written by formatTimings: digits, a point and up to nine
// decimals. Stricter than a general number reader on purpose: the file is
// ours, so anything else means it was damaged.
std::optional<base::Duration> parseSeconds(std::string_view text) {
  const size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
  // At most nine digits before the point keeps the sum, in nanoseconds, below about 10^18, which
  // fits a signed 64-bit count.
  if (whole.empty() || whole.size() > 9 || fraction.size() > 9) return std::nullopt;
  if (point != std::string_view::npos && fraction.empty()) return std::nullopt;
  int64_t seconds = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  int64_t nanos = 0;
  // Missing decimals count as zeros, so the fraction "5" gives 500000000 nanoseconds and an absent
  // one gives 0.
  for (size_t i = 0; i < 9; ++i) {
    char c = i < fraction.size() ? fraction[i] : '0';
    if (c < '0' || c > '9') return std::nullopt;
    nanos = nanos * 10 + (c - '0');
  }
  return std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
}

}  // namespace

base::Result<CaseTimings> parseTimings(std::string_view text) {
  CaseTimings timings;
  int lineNumber = 0;
  for (const std::string& line : base::split(text, '\n')) {
    ++lineNumber;
    if (line.empty() || line.front() == '#') continue;
    // The first tab ends the duration, so a name may itself contain tabs.
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || tab + 1 == line.size())
      return base::errorf("line {}: expected seconds, a tab and a case name", lineNumber);
    auto d = parseSeconds(std::string_view(line).substr(0, tab));
    if (!d) {
      return base::errorf("line {}: invalid duration {}", lineNumber,
                          base::quote(line.substr(0, tab)));
    }
    // When a name occurs twice, the later line wins.
    timings[line.substr(tab + 1)] = *d;
  }
  return timings;
}

std::string formatTimings(const CaseTimings& timings) {
  std::string out = "# vantrel case timings: seconds<TAB>case\n";
  for (const auto& [name, d] : timings) {
    // parseSeconds accepts no sign, so one negative entry would make the whole file unreadable.
    if (name.find('\n') != std::string::npos || d.count() < 0) continue;
    const auto micros = std::chrono::round<std::chrono::microseconds>(d).count();
    // The zero padding carries the value: 1050000 microseconds become "1.050000", while an
    // unpadded "1.50000" would read back as 1.5 seconds.
    out += fmt::format("{}.{:06}\t{}\n", micros / 1000000, micros % 1000000, name);
  }
  return out;
}

base::Result<CaseTimings> readTimingsFile(const std::string& path) {
  auto text = base::readRegularFile(path);
  if (!text && text.error().systemErrno() == ENOENT) return CaseTimings{};
  if (!text) return text.error();
  auto timings = parseTimings(*text);
  if (!timings) return base::wrapf(timings.error(), "timings {}: {}", path, timings.error());
  return timings;
}

base::Status writeTimingsFile(const std::string& path, const CaseTimings& timings) {
  return writeFileAtomically(path, formatTimings(timings), ".timings-", 0644);
}

std::vector<size_t> longestFirst(const std::vector<std::string>& names,
                                 const CaseTimings& timings) {
  std::vector<size_t> order(names.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Unknown cases sort as the longest of all: a new case may well be long,
  // and starting it early costs little when it is not.
  auto duration = [&](size_t i) {
    auto it = timings.find(names[i]);
    return it == timings.end() ? base::Duration::max() : it->second;
  };
  // Sorting indexes that start in ascending order keeps ties in input order. With a at 2s, b
  // unknown and c at 5s, the result is 1, 2, 0.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return duration(a) > duration(b); });
  return order;
}

}  // namespace vantrel::driver
