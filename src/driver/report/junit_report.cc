#include "driver/report/junit_report.h"

#include <time.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/paths.h"
#include "driver/files/atomic_file.h"
#include "driver/text/visible_text.h"

namespace vantrel::driver {
namespace {

// `text` made safe for XML 1.0 character data and attribute values: control
// characters become visible escapes first (XML cannot carry most of them even
// as references), then the markup characters become references. In
// attributes, line feeds and tabs are kept as references, because a parser
// would otherwise turn them into spaces.
std::string xmlEscape(std::string_view raw, bool attribute) {
  const std::string text = visibleText(raw);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // U+FFFE and U+FFFF are not XML characters either.
    if (c == '\xef' && i + 2 < text.size() && text[i + 1] == '\xbf' &&
        (text[i + 2] == '\xbe' || text[i + 2] == '\xbf')) {
      out += text[i + 2] == '\xbe' ? "\\ufffe" : "\\uffff";
      i += 2;
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += attribute ? "&quot;" : "\"";
        break;
      case '\n':
        out += attribute ? "&#10;" : "\n";
        break;
      case '\t':
        out += attribute ? "&#9;" : "\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string attr(std::string_view name, std::string_view value) {
  return fmt::format(" {}=\"{}\"", name, xmlEscape(value, true));
}

std::string seconds(base::Duration d) {
  return fmt::format("{:.3f}", std::chrono::duration<double>(d).count());
}

std::string timestamp(std::chrono::system_clock::time_point at) {
  const time_t t = std::chrono::system_clock::to_time_t(at);
  struct tm utc {};
  ::gmtime_r(&t, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// The case's file name, with its combination as names show it ("x 'row'").
std::string caseFileName(const SelectedCase& c) {
  std::string name = base::baseName(c.test);
  if (name.size() > 5 && name.compare(name.size() - 5, 5, ".test") == 0)
    name.resize(name.size() - 5);
  if (!c.combination.empty()) name += " '" + c.combination + "'";
  return name;
}

// The body of a failure: the diff or message, then where the reject is.
std::string failureBody(const AttemptFailure& f) {
  std::string body = f.detail;
  if (!f.rejectPath.empty()) body += "\nreject file: " + f.rejectPath;
  if (!f.diffPath.empty()) body += "\ndiff file: " + f.diffPath;
  if (!f.keptDirectory.empty()) body += "\ninstance directory: " + f.keptDirectory;
  return xmlEscape(body, false);
}

// Where the list of what a case left behind is, on a line of its own.
std::string leftBehindFileLine(const CaseResult& r) {
  if (r.leftBehindFile.empty()) return "";
  return "\nleft-behind file: " + r.leftBehindFile;
}

std::string testcase(const CaseResult& r) {
  const SelectedCase& c = r.files;
  // Repeated runs of a case are told apart by their number.
  const std::string name =
      r.runs > 1 ? fmt::format("{} run={}/{}", caseFileName(c), r.run, r.runs) : caseFileName(c);
  std::string out = "    <testcase" + attr("name", name) + attr("classname", suitePath(c)) +
                    attr("time", seconds(r.totalElapsed));
  std::string inner;
  if (r.status == CaseStatus::kFail && r.failure) {
    std::string body = failureBody(*r.failure);
    if (r.failure->type == "left behind") body += xmlEscape(leftBehindFileLine(r), false);
    inner += "      <failure" + attr("message", r.failure->message) +
             attr("type", r.failure->type) + ">" + body + "</failure>\n";
  } else if (r.status == CaseStatus::kFail) {
    inner += "      <failure" + attr("message", "failed") + attr("type", "error") + "/>\n";
  } else if (r.status == CaseStatus::kSkip) {
    inner += "      <skipped" + attr("message", r.skipReason) + "/>\n";
  } else if (r.status == CaseStatus::kInterrupted) {
    inner += "      <error" + attr("message", "interrupted") + attr("type", "interrupted") + "/>\n";
  } else if (r.status == CaseStatus::kNotRun) {
    inner += "      <error" + attr("message", "not run") + attr("type", "not run") + "/>\n";
  } else if (r.status == CaseStatus::kPass && r.firstFailure) {
    const AttemptFailure& f = *r.firstFailure;
    inner += "      <flakyFailure" + attr("message", f.message) + attr("type", f.type) + ">\n";
    inner += "        <stackTrace>" + failureBody(f) + "</stackTrace>\n";
    inner += "      </flakyFailure>\n";
  }
  if (r.recording == Recording::kWritten) {
    inner +=
        "      <system-out>" + xmlEscape("result recorded: " + c.result, false) + "</system-out>\n";
  }
  // What a case that passed, was skipped or failed otherwise left behind
  // (the schema wants it after <system-out>).
  if (!r.leftBehind.empty() && !(r.failure && r.failure->type == "left behind")) {
    inner += "      <system-err>" + xmlEscape(r.leftBehind + leftBehindFileLine(r), false) +
             "</system-err>\n";
  }
  if (inner.empty()) return out + "/>\n";
  return out + ">\n" + inner + "    </testcase>\n";
}

struct Counts {
  size_t tests = 0, failures = 0, errors = 0, skipped = 0;
  base::Duration time{};

  void add(const CaseResult& r) {
    ++tests;
    if (r.status == CaseStatus::kFail) ++failures;
    if (r.status == CaseStatus::kInterrupted || r.status == CaseStatus::kNotRun) ++errors;
    if (r.status == CaseStatus::kSkip) ++skipped;
    time += r.totalElapsed;
  }
  std::string attrs() const {
    return fmt::format(" tests=\"{}\" failures=\"{}\" errors=\"{}\" skipped=\"{}\"", tests,
                       failures, errors, skipped);
  }
};

}  // namespace

std::string suitePath(const SelectedCase& c) {
  const std::string file = caseFileName(c);
  if (c.name.size() <= file.size() + 1) return ".";
  return c.name.substr(0, c.name.size() - file.size() - 1);
}

std::string junitXml(const std::vector<CaseResult>& records, const JUnitRun& run) {
  // Suites in the order of their first case, each with its cases in order.
  std::vector<std::string> suiteOrder;
  std::map<std::string, std::vector<const CaseResult*>> bySuite;
  Counts total;
  for (const CaseResult& r : records) {
    const std::string suite = suitePath(r.files);
    auto& members = bySuite[suite];
    if (members.empty()) suiteOrder.push_back(suite);
    members.push_back(&r);
    total.add(r);
  }
  const std::string stamp = timestamp(run.startedAt);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<testsuites" + attr("name", "vantrel") + total.attrs() +
         attr("time", seconds(run.elapsed)) + attr("timestamp", stamp) + ">\n";
  for (const std::string& suite : suiteOrder) {
    Counts counts;
    std::string cases;
    for (const CaseResult* r : bySuite[suite]) {
      counts.add(*r);
      cases += testcase(*r);
    }
    out += "  <testsuite" + attr("name", suite) + counts.attrs() +
           attr("time", seconds(counts.time)) + attr("timestamp", stamp) + ">\n" + cases +
           "  </testsuite>\n";
  }
  out += "</testsuites>\n";
  return out;
}

base::Status writeJUnitReport(const std::string& path, const std::vector<CaseResult>& records,
                              const JUnitRun& run) {
  return writeFileAtomically(path, junitXml(records, run), ".junit-", 0644);
}

}  // namespace vantrel::driver
