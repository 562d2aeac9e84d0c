// Server options written the way server command lines and option files write
// them ("--name=value", "--name", "--loose-name", "--skip-name", several on a
// line, quoted values), turned into dovrix parameters ("name=value" or the
// bare flag "name").
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vantrel::driver {

// Reads the words of an option file: words are separated by white space;
// single or double quotes group characters (spaces included) and are removed;
// a word beginning with "#" starts a comment that runs to the end of its line.
// Every word must begin with "--"; it becomes the parameter without those
// dashes ("--loose-innodb" gives "loose-innodb", "--a='%=ON'" gives "a=%=ON").
// Errors: "unterminated quote in %q" (the word), "%q is not an option,
// expected --name or --name=value".
base::Result<std::vector<std::string>> parseServerOptions(std::string_view text);

// What an option sets, for deciding which of two options wins: the name
// without the prefixes loose-, skip-, enable-, disable- and maximum-, in lower
// case with "_" for "-" (the server treats both alike). "loose-skip-innodb",
// "innodb" and "skip_innodb" all set "innodb".
std::string optionKey(std::string_view parameter);

// `earlier` with `later` merged in order: an entry whose key equals that of an
// entry already there replaces it in place; any other is appended.
std::vector<std::string> mergeOptions(std::vector<std::string> earlier,
                                      const std::vector<std::string>& later);

// The variables a parameter names as $NAME or ${NAME}, in order.
std::vector<std::string> optionVariables(std::string_view parameter);

// The parameter with every $NAME and ${NAME} replaced from `values`. Error:
// "option --%s: unknown variable $%s" naming the parameter and the first
// variable `values` lacks.
base::Result<std::string> expandOptionVariables(std::string_view parameter,
                                                const std::map<std::string, std::string>& values);

}  // namespace vantrel::driver
