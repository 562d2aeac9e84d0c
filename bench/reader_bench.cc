// Throughput of the script reader, in bytes per second, on a realistic
// generated mix in two result formats, on MariaDB's own test scripts when the
// mariadb-test-data package is installed, and on hostile shapes (one long line
// of statements, a long delimiter, a header collected over many lines) that
// must stay linear. Every input is also split into lines with memchr, as
// BM_ReadScriptBaseline/<input>: a floor that no reader can beat, measured in
// the same run so that the ratio does not depend on the machine.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/text.h"
#include "casescript/script/reader.h"

namespace cs = vantrel::casescript;

namespace {

// Where Debian's mariadb-test-data puts the suites.
constexpr const char* kMariaDbTests = "/usr/share/mysql/mysql-test";

// About `bytes` of typical test script.
std::string mixedScript(std::size_t bytes) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    s += "# Check the result of statement " + n + "\n";
    s += "--echo # case " + n + "\n";
    s += "CREATE TABLE t" + n + " (a INT PRIMARY KEY, b VARCHAR(20));\n";
    s += "INSERT INTO t" + n + " VALUES (1, 'it''s'), (2, \"a;b\"), (3, 'x\\'y');\n";
    s += "SELECT a,\n       b\n  FROM t" + n + "\n WHERE a > 1 /* skip; one */;\n";
    s += "--let $n = " + n + "\n";
    s += "if ($n)\n{\n  --replace_column 1 #\n  SELECT COUNT(*) FROM t" + n + ";\n}\n\n";
    s += "## verbatim note\n";
    s += "while (`SELECT $n < 0`) {\n  dec $n;\n}\n";
    if (i % 8 == 0) s += "--write_file $MYSQL_TMP_DIR/f.txt\nline one\nline two\nEOF\n";
    s += "DROP TABLE t" + n + ";\n\n";
  }
  return s;
}

bool startsWithNoCase(std::string_view text, std::string_view lowerWord) {
  if (text.size() < lowerWord.size()) return false;
  for (std::size_t i = 0; i < lowerWord.size(); ++i)
    if (vantrel::base::asciiLower(text[i]) != lowerWord[i]) return false;
  return true;
}

// Reads `script` to its end as the interpreter would, following `delimiter`
// commands and `disable_parsing` regions; returns the number of items, or -1
// when the reader refuses the script.
long readScript(std::string_view script, int version) {
  cs::Reader r(script);
  std::string delimiter = ";";
  long items = 0;
  for (;;) {
    r.version = version;
    cs::ReadResult got = cs::next(r, delimiter);
    if (!got) return -1;
    if (!got->has_value()) return items;
    ++items;
    const cs::ScriptItem& item = **got;
    benchmark::DoNotOptimize(item.text.view().data());
    if (item.verbatim) continue;
    if (startsWithNoCase(item.text, "delimiter")) {
      cs::CommandParts parts = cs::splitCommand(item.text);
      if (parts.name == "delimiter")
        delimiter = std::string(vantrel::base::trimSpace(parts.arguments));
    } else if (item.lineForm && startsWithNoCase(item.text, "disable_parsing")) {
      if (!cs::skipUnparsed(r)) return -1;
    }
  }
}

struct Input {
  std::string name;
  std::string script;
  std::string delimiter;  // the delimiter every read starts with
  int version;
};

void BM_ReadScript(benchmark::State& state, const Input* in) {
  long items = 0;
  for (auto _ : state) {
    if (in->delimiter == ";") {
      items = readScript(in->script, in->version);
    } else {
      // The hostile inputs use a fixed delimiter and no commands.
      cs::Reader r(in->script);
      items = 0;
      for (;;) {
        r.version = in->version;
        cs::ReadResult got = cs::next(r, in->delimiter);
        if (!got) {
          items = -1;
          break;
        }
        if (!got->has_value()) break;
        benchmark::DoNotOptimize((*got)->text.view().data());
        ++items;
      }
    }
    if (items < 0) {
      state.SkipWithError("the reader refused the input");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in->script.size()));
  state.counters["items"] = static_cast<double>(items);
}

// The floor: find every line end with memchr and touch each line.
void BM_ReadScriptBaseline(benchmark::State& state, const Input* in) {
  for (auto _ : state) {
    const char* p = in->script.data();
    const char* end = p + in->script.size();
    std::size_t lines = 0;
    while (p < end) {
      const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      const char* stop = nl == nullptr ? end : static_cast<const char*>(nl);
      benchmark::DoNotOptimize(p);
      ++lines;
      p = stop + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in->script.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Every .test and .inc file below `dir`, in name order.
void collectScripts(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      collectScripts(path, out);
    } else if (S_ISREG(st.st_mode) && (name.ends_with(".test") || name.ends_with(".inc"))) {
      out.push_back(path);
    }
  }
}

// MariaDB's scripts that the reader takes whole (a few use commands it does
// not have), concatenated; empty when the package is not installed.
std::string realWorldScripts() {
  std::vector<std::string> paths;
  collectScripts(kMariaDbTests, paths);
  std::string all;
  for (const std::string& path : paths) {
    std::string text = readFile(path);
    if (readScript(text, 1) < 0) continue;
    all += text;
    // Each file ends with ";" in force; the next starts on a line of its own.
    if (!text.empty() && text.back() != '\n') all += '\n';
  }
  return all;
}

std::vector<Input> inputs() {
  std::vector<Input> in;
  const std::string mixed = mixedScript(8 << 20);
  in.push_back({"mixed_v1", mixed, ";", 1});
  in.push_back({"mixed_v2", mixed, ";", 2});
  std::string real = realWorldScripts();
  if (!real.empty()) in.push_back({"realworld", std::move(real), ";", 1});

  // Many statements on one line: each read must not rescan the line's rest.
  std::string longLine;
  while (longLine.size() < (2u << 20)) longLine += "if\f(1) x;SELECT 1;";
  in.push_back({"one_long_line", std::move(longLine), ";", 2});

  // A long, self-overlapping delimiter over text full of near-matches.
  std::string nearMatches;
  while (nearMatches.size() < (2u << 20)) nearMatches += std::string(1000, 'a') + "b\n";
  in.push_back({"long_delimiter", std::move(nearMatches), std::string(200, 'a') + "b", 2});

  // A header whose condition keeps an odd number of backquotes for many lines.
  std::string header = "if (`\n";
  while (header.size() < (2u << 20)) header += "x)\n";
  header += "`)\n{\n}\n";
  in.push_back({"long_header", std::move(header), ";", 2});
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Registered benchmarks keep pointers into this list until the end of main.
  static const std::vector<Input> kInputs = inputs();
  for (const Input& in : kInputs) {
    benchmark::RegisterBenchmark(("BM_ReadScript/" + in.name).c_str(), BM_ReadScript, &in)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_ReadScriptBaseline/" + in.name).c_str(),
                                 BM_ReadScriptBaseline, &in)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
