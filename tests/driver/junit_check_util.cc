/*
 * Validates a JUnit report by running xmllint on it, and counts its elements with regular
 * expressions instead of an XML parser.
 */
#include "junit_check_util.h"

#include <sys/wait.h>

#include <cstdio>
#include <regex>

namespace vantrel::driver::testing {

std::string junitSchemaProblems(const std::string& path) {
  // The pipe carries standard output alone, so the complaints on standard error are redirected
  // into it.
  const std::string command = "xmllint --noout --schema '" VANTREL_SOURCE_DIR
                              "/tests/driver/data/junit.xsd' '" +
                              path + "' 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "cannot run xmllint";
  std::string output;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  const int status = ::pclose(p);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  // An empty result means valid, so a silent failure needs a text of its own.
  return output.empty() ? "xmllint failed" : output;
}

std::map<std::string, int> junitCounts(const std::string& xml) {
  std::map<std::string, int> counts;
  std::smatch m;
  if (std::regex_search(xml, m, std::regex("<testsuites[^>]*>"))) {
    const std::string head = m.str();
    for (const char* name : {"tests", "failures", "errors", "skipped"}) {
      std::smatch v;
      // The leading space makes the match start at a whole attribute name. An absent attribute
      // gets no entry.
      if (std::regex_search(head, v, std::regex(std::string(" ") + name + "=\"([0-9]+)\"")))
        counts[name] = std::stoi(v[1]);
    }
  }
  for (const char* element :
       {"<testsuite", "<testcase", "<failure", "<skipped", "<error", "<flakyFailure"}) {
    // The character after the name keeps "<testsuite" from also counting "<testsuites".
    const std::regex pattern(std::string(element) + "[ >/]");
    counts[element] = int(std::distance(std::sregex_iterator(xml.begin(), xml.end(), pattern),
                                        std::sregex_iterator()));
  }
  return counts;
}

}  // namespace vantrel::driver::testing
