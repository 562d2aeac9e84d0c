// Lexical path operations on "/"-separated paths (no file-system access except absPath).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vantrel::base {

// The shortest equivalent path: repeated "/" collapsed, "." elements removed,
// ".." resolved against the preceding element ("/.." stays "/"); "" becomes ".".
std::string cleanPath(std::string_view p);

// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);

// Absolute form of `p`: cleaned when already absolute, else joined with the
// current directory and cleaned.
Result<std::string> absPath(std::string_view p);

// Last element ("." for ""; "/" for "/") and everything before it (cleaned).
std::string baseName(std::string_view p);
std::string dirName(std::string_view p);

}  // namespace vantrel::base
