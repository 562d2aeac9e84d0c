// Arbitrary bytes as the text of vantrel.yaml. Decoding must end (one YAML
// document at a time, never all of them), and an accepted configuration must
// hold what the checks promise.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "driver/config/suite_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::driver;
  const std::string text(reinterpret_cast<const char*>(data), size);
  SuiteConfig cfg;
  cfg.user = "untouched";
  auto st = parseSuiteConfig(text, cfg);
  if (!st) {
    // A refused file leaves the destination alone and says so with the file's name.
    if (cfg.user != "untouched") std::abort();
    if (st.error().text().rfind("vantrel.yaml: ", 0) != 0) std::abort();
    return 0;
  }
  if (cfg.scoreDecimals < 0 || cfg.scoreDecimals > 15) std::abort();
  for (const auto& [suite, decimals] : cfg.suiteScoreDecimals)
    if (decimals < 0 || decimals > 15) std::abort();
  return 0;
}
