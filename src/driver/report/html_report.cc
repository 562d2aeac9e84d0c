/*
 * Turns a finished RunReport into one HTML page held in a single string. PageWriter appends
 * section after section to a shared buffer: summary, timeline, triage entries, slowest cases, then
 * time per suite. Text from the report goes through htmlEscape on its way in, while the style
 * sheet and script constants go in raw. The sections are tied together by name: timeline bars link
 * to triage entries through anchors made from the case's index, and the class letters and ids
 * written by the C++ code must match those in the style sheet and the script.
 */
#include "driver/report/html_report.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "base/text.h"
#include "driver/files/atomic_file.h"

namespace vantrel::driver {

// The letter is drawn inside the bar and, in lower case, forms its CSS class, so 'P' becomes
// "b-p". A changed or added letter needs a matching rule in kStyle. The final '?' is reached only
// by a value outside the listed enumerators.
char outcomeLetter(AttemptOutcome outcome) {
  switch (outcome) {
    case AttemptOutcome::kPass:
      return 'P';
    case AttemptOutcome::kFail:
      return 'F';
    case AttemptOutcome::kRetried:
      return 'R';
    case AttemptOutcome::kSkip:
      return 'S';
    case AttemptOutcome::kInterrupted:
      return 'I';
  }
  return '?';
}

std::string_view outcomeWord(AttemptOutcome outcome) {
  switch (outcome) {
    case AttemptOutcome::kPass:
      return "pass";
    case AttemptOutcome::kFail:
      return "fail";
    case AttemptOutcome::kRetried:
      return "retried";
    case AttemptOutcome::kSkip:
      return "skip";
    case AttemptOutcome::kInterrupted:
      return "interrupted";
  }
  return "?";
}

namespace {

// Code points shown as escapes: they would act on the text around them
// (line breaks of their own, reordering) rather than be read.
bool actsOnText(int32_t cp) {
  // A negative cp would also pass the first test, so the caller must sort out undecodable bytes
  // before asking. Line feed and tab fall in the range too; htmlEscape handles them earlier.
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string htmlEscape(std::string_view text) {
  std::string out;
  // The extra eighth is only a guess at the growth from entities, so 800 bytes reserve 900. A text
  // that needs more still works, at the cost of another allocation.
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    // Each handled character uses `continue` to restart the for loop. Only the default case leaves
    // the switch and reaches the decoding below.
    switch (c) {
      case '&':
        out += "&amp;";
        ++i;
        continue;
      case '<':
        out += "&lt;";
        ++i;
        continue;
      case '>':
        out += "&gt;";
        ++i;
        continue;
      case '"':
        out += "&quot;";
        ++i;
        continue;
      case '\'':
        out += "&#39;";
        ++i;
        continue;
      // These two must be caught here, since actsOnText counts everything below 0x20 and would
      // turn them into visible escapes, breaking the line layout of logs and messages in <pre>
      // blocks.
      case '\n':
      case '\t':
        out += c;
        ++i;
        continue;
      default:
        break;
    }
    const auto [cp, len] = base::decodeRune(text, i);
    // Only the byte at i is printed for a negative cp, yet i moves on by len, so this depends on
    // decodeRune giving a length of 1 in that case. The cast keeps a signed char from formatting
    // as a negative number: byte 0xff gives \xff.
    if (cp < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else if (actsOnText(cp)) {
      base::appendEscapedRune(out, cp);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

namespace {

// Geometry of the timeline, in CSS pixels.
constexpr double kLabelWidth = 90;
constexpr double kPlotWidth = 1000;
constexpr double kAxisHeight = 18;
// A lane holds a 15 px attempt bar, a 1 px gap and a 5 px start bar, 21 px in all, which leaves 3
// px before the next lane. Raising either bar height means raising this too.
constexpr double kLaneHeight = 24;
constexpr double kBarHeight = 15;
constexpr double kStartHeight = 5;
// Bars narrower than this get no letter inside (their title still names it).
constexpr double kLetterMinWidth = 12;

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// A duration as the page shows it, to the millisecond.
std::string shownDuration(base::Duration d) {
  // Rounds to the nearest millisecond instead of cutting off: 600 microseconds show as 1 ms, 400
  // as 0.
  return base::formatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

// One decimal keeps the SVG small. The minimum widths of 0.4 and 0.5 used for bars survive this
// rounding, so a very short span is not written with width 0.0.
std::string coordinate(double v) { return fmt::format("{:.1f}", v); }

// These letters complete the "s-" classes of kStyle. They are a separate set from outcomeLetter: a
// case can be not run ("n"), whereas only an attempt can be retried.
std::string_view statusClass(CaseStatus status) {
  switch (status) {
    case CaseStatus::kPass:
      return "p";
    case CaseStatus::kFail:
      return "f";
    case CaseStatus::kSkip:
      return "s";
    case CaseStatus::kInterrupted:
      return "i";
    case CaseStatus::kNotRun:
      return "n";
  }
  return "n";
}

// The case's name as tables and titles show it, with its run when repeated.
std::string caseTitle(const ReportCase& c) {
  // The result is raw text, so callers pass it through htmlEscape before adding it to the page.
  if (c.runs <= 1) return c.name;
  return fmt::format("{} run={}/{}", c.name, c.run, c.runs);
}

// The anchor of a case's triage entry.
std::string caseAnchor(size_t index) { return fmt::format("c{}", index); }

// A case gets a triage entry when it failed, passed only on a retry, or left
// something behind.
bool needsTriage(const ReportCase& c) {
  // Must accept the same cases as the three passes of triage() together, because bar() uses it to
  // decide whether a bar gets a link to an entry.
  return c.status == CaseStatus::kFail || c.flaky() || !c.leftBehind.empty();
}

// The fills url(#pf), url(#pr) and url(#ps) refer to the patterns that timeline() defines inside
// the SVG, so those ids have to change in both places.
constexpr std::string_view kStyle = R"css(
body{font:14px/1.4 system-ui,sans-serif;margin:1em 2em;color:#111;background:#fff}
h1{font-size:1.4em;margin:.2em 0}h2{font-size:1.2em;border-bottom:1px solid #999;margin-top:1.5em}
h3{font-size:1em;margin:1em 0 .3em}
code,pre{font:12px/1.35 ui-monospace,monospace}
pre{background:#f6f6f6;border:1px solid #ddd;padding:.4em;overflow:auto;max-height:40em;white-space:pre}
table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:2px 6px;text-align:left}
td.n,th.n{text-align:right}th[data-sort]{cursor:pointer}th[data-sort]::after{content:" \2195";color:#777}
dl.facts{display:grid;grid-template-columns:max-content auto;gap:2px 1em}dl.facts dt{font-weight:bold}
dl.facts dd{margin:0}ul.totals{list-style:none;padding:0;display:flex;flex-wrap:wrap;gap:.5em}
ul.totals li{border:1px solid #999;padding:2px 8px;border-radius:3px}
.warn{background:#fff3cd;border:1px solid #c90;padding:.4em}
.tl{display:block;border:1px solid #ccc}.tl text{font:11px sans-serif}.tl .ax{fill:#555}
.ln{fill:#f2f2f2}.b{stroke:#222;stroke-width:.3}.b-p{fill:#5cb85c}.b-f{fill:url(#pf)}
.b-r{fill:url(#pr)}.b-s{fill:url(#ps)}.b-i{fill:#fff;stroke-dasharray:3 2;stroke-width:1}
.lk{stroke:#000;stroke-width:2}.st{fill:#6a8fd8}.st-x{fill:#000}.tl text.l{font-weight:bold;pointer-events:none}
.tl rect.b:hover{stroke-width:2}#pick{min-height:1.4em;margin:.3em 0}
.s-f{color:#b00;font-weight:bold}.s-p{color:#070}.s-s{color:#666}.s-i,.s-n{color:#a60}
pre.diff .a{background:#e6ffe6;color:#060}pre.diff .d{background:#ffe6e6;color:#a00}
pre.diff .h{color:#05a;font-weight:bold}article.case{border-left:4px solid #999;padding-left:.8em;margin:1em 0}
article.f{border-color:#b00}article.case{content-visibility:auto;contain-intrinsic-size:auto 300px}article.r{border-color:#e90}ol.attempts{padding-left:1.5em}
)css";

// A click on a bar copies its title into the "pick" line as plain text and adds a link if the case
// has an entry. A click on a heading sorts by data-v, or by the cell text where that is absent;
// the first click sorts descending and the next one flips it, with aria-sort holding the
// direction. The text goes into the page unescaped, so it must not contain a closing script tag.
constexpr std::string_view kScript = R"js(
(function(){
var pick=document.getElementById('pick');
document.querySelectorAll('svg.tl').forEach(function(svg){
svg.addEventListener('click',function(e){
var r=e.target.closest('rect.b');if(!r)return;
var t=r.querySelector('title');pick.textContent=t?t.textContent:'';
var c=r.getAttribute('data-c');
if(c&&document.getElementById(c)){var a=document.createElement('a');a.href='#'+c;
a.textContent=' (details)';pick.appendChild(a);}
});});
function key(td,num){var v=td.getAttribute('data-v');if(v===null)v=td.textContent;return num?parseFloat(v):v;}
document.querySelectorAll('table.sortable').forEach(function(t){
t.querySelectorAll('th[data-sort]').forEach(function(th,i){
th.addEventListener('click',function(){
var col=th.cellIndex,num=th.getAttribute('data-sort')==='n';
var down=th.getAttribute('aria-sort')!=='descending';
t.querySelectorAll('th').forEach(function(h){h.removeAttribute('aria-sort');});
th.setAttribute('aria-sort',down?'descending':'ascending');
var body=t.tBodies[0],rows=Array.prototype.slice.call(body.rows);
rows.sort(function(x,y){var a=key(x.cells[col],num),b=key(y.cells[col],num);
var r=a<b?-1:a>b?1:0;return down?-r:r;});
rows.forEach(function(r){body.appendChild(r);});
});});});
document.documentElement.setAttribute('data-script','ok');
})();
)js";

// The tick spacing of the time axis: 1, 2 or 5 times a power of ten
// seconds, giving at most about ten ticks.
double tickStep(double total) {
  // The logarithm below needs a positive value.
  if (total <= 0) return 1;
  const double raw = total / 10;
  // The largest power of ten not above raw. For a total of 37 s raw is 3.7 and power is 1; 1 and 2
  // are too small, so the step is 5 and the ticks run from 0 to 35.
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0})
    if (raw <= m * power) return m * power;
  // Reached when raw lies between 5 and 10 times power: a total of 80 s gives raw 8 and a step of
  // 10.
  return 10 * power;
}

std::string tickLabel(double s) {
  // Only whole minutes use "m", so steps of 20 s read 40s, 1m, 80s, 100s, 2m. Comparing with
  // exactly 0 works because an axis that reaches 60 s has steps of 10 s or more, and such whole
  // numbers add up without error in a double.
  if (s >= 60 && std::fmod(s, 60) == 0) return fmt::format("{}m", int64_t(s / 60));
  // The g format prints six significant digits, which hides the drift from adding fractional
  // steps: three steps of 0.1 still read 0.3s.
  return fmt::format("{:g}s", s);
}

// Good for one page only, as page() gives its buffer away. It keeps a reference to the report,
// which must outlive the writer.
class PageWriter {
 public:
  explicit PageWriter(const RunReport& report) : r_(report) {}

  std::string page() {
    // A rough starting size to save reallocations; diffs and logs may take the page well beyond
    // it.
    out_.reserve(4096 + r_.cases.size() * 200);
    out_ += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    out_ += "<meta name=\"viewport\" content=\"width=device-width\">\n";
    out_ += fmt::format("<title>vantrel run: {}</title>\n", htmlEscape(totalsText()));
    out_ += "<style>";
    out_ += kStyle;
    out_ += "</style>\n</head>\n<body>\n";
    header();
    timeline();
    triage();
    slowest();
    suites();
    // The script runs as soon as it is parsed and looks up the SVG, the tables and the "pick" line
    // at once, so it has to follow every section.
    out_ += "<script>";
    out_ += kScript;
    out_ += "</script>\n</body>\n</html>\n";
    // out_ is a member, so a plain return would copy the whole page.
    return std::move(out_);
  }

 private:
  int64_t count(CaseStatus status) const {
    return std::count_if(r_.cases.begin(), r_.cases.end(),
                         [&](const ReportCase& c) { return c.status == status; });
  }

  std::string totalsText() const {
    return fmt::format("{} cases, {} passed, {} failed", r_.cases.size(), count(CaseStatus::kPass),
                       count(CaseStatus::kFail));
  }

  // The value is inserted as it stands, which lets callers wrap it in tags; they must escape the
  // text inside it themselves.
  void fact(std::string_view term, const std::string& escapedValue) {
    out_ += fmt::format("<dt>{}</dt><dd>{}</dd>\n", term, escapedValue);
  }

  void header() {
    const RunFacts& f = r_.facts;
    out_ += "<header id=\"summary\">\n<h1>vantrel run</h1>\n";
    if (f.interrupted)
      out_ +=
          "<p class=\"warn\" id=\"interrupted\"><strong>Interrupted:</strong> the run was "
          "stopped before every case reached a verdict.</p>\n";
    // Flaky and leaking are tested apart from the status, so one case can add to several totals
    // and the list need not sum to the number of cases.
    const auto flaky = std::count_if(r_.cases.begin(), r_.cases.end(),
                                     [](const ReportCase& c) { return c.flaky(); });
    const auto leaking = std::count_if(r_.cases.begin(), r_.cases.end(),
                                       [](const ReportCase& c) { return !c.leftBehind.empty(); });
    out_ += "<ul class=\"totals\" id=\"totals\">\n";
    auto total = [&](std::string_view cls, int64_t n, std::string_view word) {
      out_ +=
          fmt::format("<li class=\"s-{}\" data-count=\"{}\"><b>{}</b> {}</li>\n", cls, n, n, word);
    };
    total("t", int64_t(r_.cases.size()), "cases");
    total("p", count(CaseStatus::kPass), "passed");
    total("f", count(CaseStatus::kFail), "failed");
    total("r", flaky, "flaky (passed on a retry)");
    total("s", count(CaseStatus::kSkip), "skipped");
    total("i", count(CaseStatus::kInterrupted), "interrupted");
    total("n", count(CaseStatus::kNotRun), "not run");
    total("l", leaking, "left something behind");
    out_ += "</ul>\n<dl class=\"facts\">\n";
    fact("Command", "<code>" + htmlEscape(f.command) + "</code>");
    if (!f.rerunFailed.empty())
      fact("Rerun the failed", "<code>" + htmlEscape(f.rerunFailed) + "</code>");
    // The cast to whole seconds keeps %S from printing a fraction.
    fact("Started",
         htmlEscape(fmt::format("{:%Y-%m-%d %H:%M:%S} UTC",
                                std::chrono::time_point_cast<std::chrono::seconds>(f.startedAt))));
    fact("Wall time", htmlEscape(shownDuration(f.wallTime)));
    fact("Workers", std::to_string(f.workers));
    fact("Instance starts", std::to_string(f.instanceStarts));
    if (!f.shard.empty()) fact("Shard", htmlEscape(f.shard));
    fact("vantrel", htmlEscape(f.version));
    out_ += "</dl>\n</header>\n";
  }

  void timeline() {
    out_ += "<section id=\"timeline\">\n<h2>Timeline</h2>\n";
    out_ +=
        "<p>One lane per worker: each attempt is a bar from its start to its end (P pass, F "
        "fail, R failed and retried, S skip, I interrupted; a thick outline: it left something "
        "behind); the thin bar below is an instance start (black: failed). Empty stretches are "
        "idle time. Hover or click a bar for its case.</p>\n";
    out_ += "<p id=\"pick\" aria-live=\"polite\"></p>\n";
    // Starts from the wall time and grows to the latest span end, so that no bar runs past the
    // right edge of the plot.
    double total = seconds(r_.facts.wallTime);
    for (const WorkerLane& lane : r_.workers) {
      for (const AttemptSpan& a : lane.attempts) total = std::max(total, seconds(a.end));
      for (const InstanceStartSpan& s : lane.starts) total = std::max(total, seconds(s.end));
    }
    // A run without any measured time would otherwise divide by zero in the scale and in the busy
    // percentage.
    if (total <= 0) total = 1;
    // Pixels per second: a total of 50 s gives 20, so an attempt of 3 s is 60 px wide.
    const double scale = kPlotWidth / total;
    // Three workers give 18 + 3 * 24 + 4 = 94 px.
    const double height = kAxisHeight + kLaneHeight * double(r_.workers.size()) + 4;
    out_ += fmt::format(
        "<svg class=\"tl\" id=\"tl\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" "
        "height=\"{}\" viewBox=\"0 0 {} {}\" role=\"img\" aria-label=\"timeline of {} "
        "workers\">\n",
        coordinate(kLabelWidth + kPlotWidth + 10), coordinate(height),
        coordinate(kLabelWidth + kPlotWidth + 10), coordinate(height), r_.workers.size());
    // Fill patterns tell the outcomes apart without colour.
    out_ +=
        "<defs>"
        "<pattern id=\"pf\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\">"
        "<rect width=\"6\" height=\"6\" fill=\"#d9534f\"/>"
        "<path d=\"M0 0L6 6M6 0L0 6\" stroke=\"#000\" stroke-width=\"1\"/></pattern>"
        "<pattern id=\"pr\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\">"
        "<rect width=\"6\" height=\"6\" fill=\"#f0ad4e\"/>"
        "<path d=\"M0 6L6 0\" stroke=\"#000\" stroke-width=\"1\"/></pattern>"
        "<pattern id=\"ps\" width=\"4\" height=\"4\" patternUnits=\"userSpaceOnUse\">"
        "<rect width=\"4\" height=\"4\" fill=\"#ccc\"/>"
        "<circle cx=\"2\" cy=\"2\" r=\"1\" fill=\"#000\"/></pattern>"
        "</defs>\n";
    const double step = tickStep(total);
    // The small allowance keeps the last tick when repeated addition lands just above a total that
    // is a multiple of the step.
    for (double t = 0; t <= total + step / 1000; t += step) {
      const double x = kLabelWidth + t * scale;
      out_ += fmt::format(
          "<path class=\"ax\" d=\"M{} {}V{}\" stroke=\"#bbb\"/><text class=\"ax\" x=\"{}\" "
          "y=\"12\">{}</text>\n",
          coordinate(x), coordinate(kAxisHeight - 4), coordinate(height), coordinate(x + 2),
          tickLabel(t));
    }
    // The row comes from the position in the list and not from the worker's number, so gaps in the
    // numbering leave no empty lanes.
    for (size_t i = 0; i < r_.workers.size(); ++i) lane(r_.workers[i], i, scale, total);
    out_ += "</svg>\n</section>\n";
  }

  void lane(const WorkerLane& lane, size_t row, double scale, double total) {
    const double y = kAxisHeight + kLaneHeight * double(row);
    base::Duration busy{};
    // Only attempts count as busy; instance starts do not. With 30 s of attempts on a 40 s axis
    // the lane reads 75% busy.
    for (const AttemptSpan& a : lane.attempts) busy += a.end - a.start;
    const int busyPercent = int(std::lround(100 * seconds(busy) / total));
    out_ += fmt::format(
        "<g class=\"lane\" data-worker=\"{}\"><text x=\"2\" y=\"{}\">worker {}</text>"
        "<text x=\"2\" y=\"{}\" class=\"ax\">{}% busy</text>"
        "<rect class=\"ln\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"/>\n",
        lane.number, coordinate(y + 10), lane.number, coordinate(y + 21), busyPercent,
        coordinate(kLabelWidth), coordinate(y), coordinate(kPlotWidth),
        coordinate(kBarHeight + kStartHeight + 1));
    for (const InstanceStartSpan& s : lane.starts) {
      const double x = kLabelWidth + seconds(s.start) * scale;
      // The minimum width keeps a start visible when it is too short for the scale.
      const double w = std::max(0.5, seconds(s.end - s.start) * scale);
      out_ += fmt::format(
          "<rect class=\"{}\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"><title>worker {}: "
          "instance start {} at {}{}</title></rect>\n",
          s.ok ? "st" : "st-x", coordinate(x), coordinate(y + kBarHeight + 1), coordinate(w),
          coordinate(kStartHeight), lane.number, shownDuration(s.end - s.start),
          shownDuration(s.start), s.ok ? "" : " (failed)");
    }
    for (const AttemptSpan& a : lane.attempts) bar(lane, a, y, scale);
    out_ += "</g>\n";
  }

  void bar(const WorkerLane& lane, const AttemptSpan& a, double y, double scale) {
    // The index is used unchecked, so each span must refer to a case in this same report.
    const ReportCase& c = r_.cases[a.caseIndex];
    const double x = kLabelWidth + seconds(a.start) * scale;
    const double w = std::max(0.4, seconds(a.end - a.start) * scale);
    const char letter = outcomeLetter(a.outcome);
    // The attribute is left out for cases without a triage entry. caseAnchor builds the same id in
    // triageEntry, from the same index into the cases.
    const std::string link =
        needsTriage(c) ? fmt::format(" data-c=\"{}\"", caseAnchor(a.caseIndex)) : "";
    // The title serves twice: browsers show it on hover, and the script copies it on a click.
    out_ += fmt::format(
        "<rect class=\"b b-{}{}\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"{}><title>{} "
        "attempt {}: {}{} ({}, worker {}, {} to {})</title></rect>\n",
        char(std::tolower(letter)), a.leftBehind ? " lk" : "", coordinate(x), coordinate(y),
        coordinate(w), coordinate(kBarHeight), link, htmlEscape(caseTitle(c)), a.attempt,
        outcomeWord(a.outcome), a.leftBehind ? ", left something behind" : "",
        shownDuration(a.end - a.start), lane.number, shownDuration(a.start), shownDuration(a.end));
    // At 20 px per second an attempt of 1 s gets its letter and one of 0.5 s does not. The style
    // sheet turns off pointer events for the letter, so a click on it still reaches the bar
    // beneath.
    if (w >= kLetterMinWidth)
      out_ += fmt::format("<text class=\"l\" x=\"{}\" y=\"{}\">{}</text>\n", coordinate(x + 2),
                          coordinate(y + 11), letter);
  }

  void triage() {
    out_ += "<section id=\"failures\">\n<h2>Failures, flaky and leaking cases</h2>\n";
    bool any = false;
    // Failed cases first, then those that passed only on a retry, then those
    // whose only fault is what they left behind.
    for (int pass = 0; pass < 3; ++pass) {
      // Scanning the full list in each pass keeps the report's order within a group and leaves i
      // as the original index, which the anchors need.
      for (size_t i = 0; i < r_.cases.size(); ++i) {
        const ReportCase& c = r_.cases[i];
        const bool failed = c.status == CaseStatus::kFail;
        // The last pass excludes the first two groups, so a failed case that also left something
        // behind is listed once, among the failures. The first two stay apart only as long as
        // flaky() is false for a failed case.
        const bool wanted = pass == 0   ? failed
                            : pass == 1 ? c.flaky()
                                        : !failed && !c.flaky() && !c.leftBehind.empty();
        if (!wanted) continue;
        any = true;
        triageEntry(c, i);
      }
    }
    if (!any) out_ += "<p>No case failed, was flaky or left anything behind.</p>\n";
    // Interrupted cases do not set `any`, so the "No case failed" sentence can stand directly
    // above their list.
    interruptedList();
    out_ += "</section>\n";
  }

  void interruptedList() {
    // Names are collected first so that the heading appears only when there is something under it.
    // They are escaped here and inserted unchanged below.
    std::vector<std::string> names;
    for (const ReportCase& c : r_.cases)
      if (c.status == CaseStatus::kInterrupted) names.push_back(htmlEscape(caseTitle(c)));
    if (names.empty()) return;
    out_ += "<h3>Interrupted</h3>\n<ul id=\"interrupted-cases\">\n";
    for (const std::string& n : names) out_ += "<li><code>" + n + "</code></li>\n";
    out_ += "</ul>\n";
  }

  void triageEntry(const ReportCase& c, size_t index) {
    const bool failed = c.status == CaseStatus::kFail;
    // Same precedence as the passes in triage(): a failure outranks flaky, and "LEFT BEHIND" is
    // used only when neither applies.
    const std::string_view word = failed ? "FAIL" : c.flaky() ? "FLAKY" : "LEFT BEHIND";
    out_ += fmt::format(
        "<article class=\"case {}\" id=\"{}\" data-status=\"{}\">\n<h3><span class=\"s-{}\">"
        "{}</span> <code>{}</code></h3>\n",
        failed      ? "f"
        : c.flaky() ? "r"
                    : "l",
        caseAnchor(index), word, statusClass(c.status), word, htmlEscape(caseTitle(c)));
    out_ += fmt::format("<p>Verdict: {} after {} attempt{}, {} in all.</p>\n", statusWord(c.status),
                        c.attempts, c.attempts == 1 ? "" : "s", htmlEscape(shownDuration(c.total)));
    if (!c.leftBehind.empty()) {
      out_ += "<p class=\"leak\"><strong>State check:</strong> " + htmlEscape(c.leftBehind);
      if (!c.leftBehindFile.empty())
        out_ += " (all of it in <code>" + htmlEscape(c.leftBehindFile) + "</code>)";
      out_ += "</p>\n";
    }
    // A case listed only for what it left behind may have no failed attempt; returning here avoids
    // an empty list.
    if (c.failures.empty()) {
      out_ += "</article>\n";
      return;
    }
    out_ += "<ol class=\"attempts\">\n";
    for (const FailedAttempt& f : c.failures) attemptEntry(f);
    out_ += "</ol>\n</article>\n";
  }

  void attemptEntry(const FailedAttempt& f) {
    const AttemptFailure& why = f.failure;
    // The explicit value makes the list number equal the attempt number, so failures in attempts 1
    // and 3 are numbered 1 and 3, not 1 and 2.
    out_ += fmt::format("<li value=\"{}\" class=\"attempt\">", f.attempt);
    out_ += fmt::format("<p>Attempt {}{}: <strong>{}</strong> ({}){}</p>\n", f.attempt,
                        f.worker > 0 ? fmt::format(" on worker {}", f.worker) : "",
                        f.retried ? "failed, retried" : "failed", htmlEscape(why.type),
                        why.reason.empty() ? "" : ": " + htmlEscape(why.reason));
    // Shows the best detail there is: the diff itself, else the path to it, else the message. The
    // message is therefore left out whenever either form of diff exists.
    if (!f.diff.empty()) {
      diff(f.diff);
      if (f.diffCut)
        out_ += "<p>The diff is cut here; all of it is in <code>" + htmlEscape(why.diffPath) +
                "</code>.</p>\n";
      else if (!why.diffPath.empty() && !f.retried)
        out_ += "<p>Diff: <code>" + htmlEscape(why.diffPath) + "</code></p>\n";
    } else if (!why.diffPath.empty()) {
      out_ += "<p>Diff: <code>" + htmlEscape(why.diffPath) + "</code></p>\n";
    } else if (!why.message.empty()) {
      out_ += "<pre class=\"msg\">" + htmlEscape(why.message) + "</pre>\n";
    }
    if (!why.rejectPath.empty())
      out_ += "<p>Reject: <code>" + htmlEscape(why.rejectPath) + "</code></p>\n";
    if (!why.crashLog.empty())
      out_ += "<pre class=\"crash\">" + htmlEscape(why.crashLog) + "</pre>\n";
    if (!why.keptDirectory.empty()) {
      out_ += "<p>Instance kept: <code class=\"kept\">" + htmlEscape(why.keptDirectory) +
              "</code></p>\n";
      // Nested on purpose under the kept directory: a log tail is shown only for an attempt whose
      // instance was kept.
      if (!f.logTail.empty())
        out_ += "<details><summary>Last lines of its server log</summary><pre class=\"log\">" +
                htmlEscape(f.logTail) + "</pre></details>\n";
    }
    out_ += "</li>\n";
  }

  // A unified diff with its added and removed lines marked; the "+" and "-"
  // stay, so the sides read without colour.
  void diff(std::string_view text) {
    out_ += "<pre class=\"diff\">";
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      // A last line without a line feed runs to the end of the text; `at` then becomes size + 1
      // and the loop stops.
      if (end == std::string_view::npos) end = text.size();
      const std::string_view line = text.substr(at, end - at);
      std::string_view cls;
      // The file header lines "+++ " and "--- " stay unmarked. The space in the test matters:
      // "+++i;" is the added line "++i;" and is still marked.
      if (line.starts_with("@@")) {
        cls = "h";
      } else if (line.starts_with("+") && !line.starts_with("+++ ")) {
        cls = "a";
      } else if (line.starts_with("-") && !line.starts_with("--- ")) {
        cls = "d";
      }
      if (cls.empty()) {
        out_ += htmlEscape(line);
      } else {
        // The line is classified raw and escaped afterwards, piece by piece, so the span tags
        // themselves stay intact.
        out_ += fmt::format("<span class=\"{}\">{}</span>", cls, htmlEscape(line));
      }
      out_ += '\n';
      at = end + 1;
    }
    out_ += "</pre>\n";
  }

  void slowest() {
    std::vector<size_t> order;
    // Cases that never had an attempt are left out, as they have no time to compare.
    for (size_t i = 0; i < r_.cases.size(); ++i)
      if (r_.cases[i].attempts > 0) order.push_back(i);
    const size_t shown = std::min(order.size(), kHtmlSlowestShown);
    // Puts only the leading entries in order, which is cheaper than a full sort: of 5000 cases
    // just the first 100 are sorted. Cases with equal times come in no fixed order.
    std::partial_sort(order.begin(), order.begin() + ptrdiff_t(shown), order.end(),
                      [&](size_t a, size_t b) { return r_.cases[a].total > r_.cases[b].total; });
    // What lies past `shown` is unsorted and must go before the rows are written.
    order.resize(shown);
    out_ += fmt::format(
        "<section id=\"slowest\">\n<h2>Slowest cases</h2>\n<p>The {} cases that took longest "
        "over all their attempts. Click a heading to sort.</p>\n",
        shown);
    out_ +=
        "<table class=\"sortable\" id=\"slowest-table\"><thead><tr><th data-sort=\"t\">Case</th>"
        "<th data-sort=\"t\">Suite</th><th data-sort=\"t\">Verdict</th><th data-sort=\"n\" "
        "class=\"n\">Attempts</th><th data-sort=\"n\" class=\"n\">Time</th></tr></thead>\n"
        "<tbody>\n";
    for (size_t i : order) {
      const ReportCase& c = r_.cases[i];
      // data-v carries the plain seconds, so the script sorts by the number and not by the
      // formatted duration.
      out_ += fmt::format(
          "<tr><td><code>{}</code></td><td>{}</td><td class=\"s-{}\">{}</td><td "
          "class=\"n\">{}</td><td class=\"n\" data-v=\"{:.6f}\">{}</td></tr>\n",
          htmlEscape(caseTitle(c)), htmlEscape(c.suite), statusClass(c.status),
          c.flaky() ? "PASS (flaky)" : statusWord(c.status), c.attempts, seconds(c.total),
          htmlEscape(shownDuration(c.total)));
    }
    out_ += "</tbody></table>\n</section>\n";
  }

  void suites() {
    struct SuiteTime {
      int64_t cases = 0;
      int64_t failed = 0;
      base::Duration total{};
    };
    // The map makes the rows come out in order of suite name, whatever order the cases ran in.
    std::map<std::string, SuiteTime> bySuite;
    base::Duration all{};
    for (const ReportCase& c : r_.cases) {
      // The first case of a suite creates its entry with zero counts and zero time.
      SuiteTime& s = bySuite[c.suite];
      ++s.cases;
      if (c.status == CaseStatus::kFail) ++s.failed;
      s.total += c.total;
      all += c.total;
    }
    out_ +=
        "<section id=\"suites\">\n<h2>Time per suite</h2>\n<table class=\"sortable\" "
        "id=\"suite-table\"><thead><tr><th data-sort=\"t\">Suite</th><th data-sort=\"n\" "
        "class=\"n\">Cases</th><th data-sort=\"n\" class=\"n\">Failed</th><th data-sort=\"n\" "
        "class=\"n\">Time</th><th data-sort=\"n\" class=\"n\">Share</th></tr></thead>\n"
        "<tbody>\n";
    for (const auto& [name, s] : bySuite) {
      // The share is of the summed case time, not of the wall time, which parallel workers can
      // make much shorter. A suite with 30 s out of 120 s shows 25.0%; when no case took any time
      // the share is 0 instead of a division by zero.
      const double share = seconds(all) > 0 ? 100 * seconds(s.total) / seconds(all) : 0;
      out_ += fmt::format(
          "<tr><td>{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td><td class=\"n\" "
          "data-v=\"{:.6f}\">{}</td><td class=\"n\" data-v=\"{:.3f}\">{:.1f}%</td></tr>\n",
          htmlEscape(name), s.cases, s.failed, seconds(s.total), htmlEscape(shownDuration(s.total)),
          share, share);
    }
    out_ += "</tbody></table>\n</section>\n";
  }

  const RunReport& r_;
  std::string out_;
};

}  // namespace

// Each call uses a fresh writer, which is what allows page() to move its buffer out.
std::string htmlReport(const RunReport& report) { return PageWriter(report).page(); }

base::Status writeHtmlReport(const std::string& path, const RunReport& report) {
  // The page is complete in memory before the write begins.
  return writeFileAtomically(path, htmlReport(report), ".html-", 0644);
}

}  // namespace vantrel::driver
