// How a case's output is compared with its expected result.
#pragma once

namespace vantrel::casescript {

struct ResultOptions {
  // Compare lines without their trailing spaces and tabs.
  bool ignoreTrailingSpace = false;
  // Decimal places kept in score columns; 0 leaves them unchanged.
  int scoreDecimals = 0;
};

}  // namespace vantrel::casescript
