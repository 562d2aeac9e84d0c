// Checks of the HTML run page for the driver tests: its structure as a real
// parser sees it (tests/driver/data/html_page_facts.py), and a headless
// Chromium to render it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vantrel::driver::testing {

// The parser's facts about the page at `path`, one "key value" line each.
std::vector<std::string> pageFacts(const std::string& path);

// The values of the facts named `key`, in page order.
std::vector<std::string> factValues(const std::vector<std::string>& facts, const std::string& key);

// The Chromium executable, when one is installed.
std::optional<std::string> findChromium();

struct Rendered {
  int status = -1;
  std::string dom;  // the DOM after the page's script ran (--dump-dom)
  std::string log;  // Chromium's log, with the page's console messages
};

// Renders the page at `path` headless in a fresh profile: the DOM after its
// script ran, and a screenshot written to `screenshot` (when not empty).
Rendered renderPage(const std::string& chromium, const std::string& path,
                    const std::string& screenshot);

}  // namespace vantrel::driver::testing
