#include "casescript/files/server_query.h"

#include <sys/stat.h>

#include <optional>

#include "base/ascii.h"
#include "base/paths.h"
#include "base/text.h"
#include "casescript/script/multibyte_charsets.h"
#include "casescript/script/script_errors.h"

namespace vantrel::casescript {
namespace {

using base::equalFold;

bool nameByte(unsigned char c) {
  return c == '$' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z') || c >= 128;
}

size_t quotedEnd(std::string_view sql, size_t pos, bool noBackslashEscapes,
                 const MultiByteCharset* charset) {
  const char quote = sql[pos];
  const bool escapes = quote != '`' && !noBackslashEscapes;
  size_t i = pos + 1;
  while (i < sql.size()) {
    const char c = sql[i];
    if (twoByteCharacterAt(charset, sql, i)) {
      i += 2;  // its second byte is neither an escape nor a quote
    } else if (escapes && c == '\\') {
      i += 2;
    } else if (c != quote) {
      ++i;
    } else if (i + 1 < sql.size() && sql[i + 1] == quote) {
      i += 2;  // a doubled quote stands inside the token
    } else {
      return i + 1;
    }
  }
  return sql.size();
}

size_t lineCommentEnd(std::string_view sql, size_t pos) {
  size_t lf = sql.find('\n', pos);
  return lf == std::string_view::npos ? sql.size() : lf + 1;
}

// White space and comments: they separate tokens and change no state. A bare
// "--" at the very end is not a comment here.
bool skippedToken(std::string_view token) {
  switch (token.front()) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '#':
      return true;
    default:
      break;
  }
  if (token.substr(0, 2) == "/*") return true;
  return token.size() > 2 && token.substr(0, 2) == "--";
}

bool quotedLiteral(std::string_view token) {
  return token.size() >= 2 && (token.front() == '\'' || token.front() == '"') &&
         token.back() == token.front();
}

char escapedByte(char c) {
  switch (c) {
    case '0':
      return '\0';
    case 'Z':
      return 26;
    case 'b':
      return '\b';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return c;
  }
}

// `value` as a literal in `quote` quotes that reads back as `value`.
std::string quotedValue(std::string_view value, char quote, bool noBackslashEscapes,
                        const MultiByteCharset* charset) {
  std::string out;
  out.reserve(value.size() + 2);
  out += quote;
  for (size_t i = 0; i < value.size(); ++i) {
    if (twoByteCharacterAt(charset, value, i)) {
      out += value.substr(i, 2);
      ++i;
      continue;
    }
    const char c = value[i];
    if (c == '\\' && !noBackslashEscapes) out += '\\';
    if (c == quote) out += quote;
    out += c;
  }
  out += quote;
  return out;
}

// The three pieces of state carried from token to token within a statement.
struct StatementState {
  std::string_view first;  // the statement's first token
  std::string_view prev;   // the previous token
  std::string_view prev2;  // the one before it
  bool loadData = false;   // LOAD DATA or LOAD XML seen
  bool local = false;      // ... LOCAL: the client reads the file, not the server

  bool readPosition() const {
    return (loadData && equalFold(prev, "INFILE")) ||
           (equalFold(prev2, "LOAD_FILE") && prev == "(");
  }
  bool writePosition() const {
    return equalFold(prev2, "INTO") && (equalFold(prev, "OUTFILE") || equalFold(prev, "DUMPFILE"));
  }
  // A statement given as a literal: PREPARE ... FROM '...' and EXECUTE
  // IMMEDIATE '...'.
  bool preparePosition() const {
    return (equalFold(first, "PREPARE") && equalFold(prev, "FROM")) ||
           (equalFold(first, "EXECUTE") && equalFold(prev, "IMMEDIATE") && prev2 == first);
  }
};

// One significant token of a statement text: its bytes, where it lies in the
// text, and the state of its statement before it.
struct TokenAt {
  std::string_view token;
  size_t pos = 0, end = 0;
  const StatementState& state;
};

// Where the body of an executable comment ("/*!" or "/*M!", an optional
// version number, then SQL the server runs) begins within `token`; 0 when
// the token is no such comment. Its body counts as part of the statement.
size_t executableCommentBody(std::string_view token) {
  size_t at = 0;
  if (token.starts_with("/*!")) {
    at = 3;
  } else if (token.starts_with("/*M!")) {
    at = 4;
  } else {
    return 0;
  }
  if (token.size() < at + 2 || !token.ends_with("*/")) return 0;
  while (at < token.size() - 2 && token[at] >= '0' && token[at] <= '9') ++at;
  return at;
}

// Walks the tokens of `sql` from `from` on (see walkTokens).
template <typename Visit>
base::Status walkFrom(std::string_view sql, size_t from, StatementState& state,
                      bool noBackslashEscapes, const MultiByteCharset* charset, Visit& visit) {
  for (size_t pos = from, end = 0; pos < sql.size(); pos = end) {
    end = sqlTokenEnd(sql, pos, noBackslashEscapes, charset);
    std::string_view token = sql.substr(pos, end - pos);
    if (size_t body = executableCommentBody(token); body != 0) {
      // The body ends before the comment's "*/"; a literal inside cannot
      // run past it.
      VT_TRY(
          walkFrom(sql.substr(0, end - 2), pos + body, state, noBackslashEscapes, charset, visit));
      continue;
    }
    if (skippedToken(token)) continue;
    if (token == ";") {
      state = StatementState{};
      continue;
    }
    if (equalFold(state.prev, "LOAD") && (equalFold(token, "DATA") || equalFold(token, "XML")))
      state.loadData = true;
    if (state.loadData && equalFold(token, "LOCAL")) state.local = true;
    VT_TRY(visit(TokenAt{token, pos, end, state}));
    if (state.first.empty()) state.first = token;
    state.prev2 = state.prev;
    state.prev = token;
  }
  return base::ok();
}

// Walks the tokens of `sql` that are neither white space nor comments,
// carrying the statement state from one to the next and starting afresh
// after every ";". The body of an executable comment is walked as part of
// the statement. `visit` sees each token before the state moves past it;
// the walk stops at its first error.
template <typename Visit>
base::Status walkTokens(std::string_view sql, bool noBackslashEscapes,
                        const MultiByteCharset* charset, Visit&& visit) {
  StatementState state;
  return walkFrom(sql, 0, state, noBackslashEscapes, charset, visit);
}

// A path read by the server: where the sandbox keeps it, or the value as
// written when no copy or mapping applies (the server resolves it itself).
std::string serverReadPath(const CaseSandbox& files, const std::string& value) {
  std::string readable = files.readable(value);
  return readable != files.resolve(value) ? readable : value;
}

// Whether "local" occurs in `sql` in any letter case.
bool mentionsLocal(std::string_view sql) {
  for (size_t i = 0; i + 5 <= sql.size(); ++i)
    if (equalFold(sql.substr(i, 5), "local")) return true;
  return false;
}

// Within the server's file area: the server reads in place what lies in the
// area; a fixture below the test root (mapped, or named by its absolute
// path) is read through a copy inside the case directory, since the server
// may not read the test root. Anything else goes as written, for the server
// to refuse or resolve (relative names lie below its data directory).
base::Result<std::string> areaReadPath(CaseSandbox& files, const std::string& value) {
  const std::string mapped = serverReadPath(files, value);  // a copy or mapping, else value
  std::string path;
  if (mapped != value) {
    path = mapped;
  } else if (!value.empty() && value.front() == '/') {
    path = base::cleanPath(value);
  } else {
    return value;  // the server resolves it below its data directory
  }
  if (files.insideArea(path) || files.insideCaseDir(path)) return mapped;
  struct stat st {};
  const bool fixture =
      path.starts_with(files.root + "/") && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (!fixture) return mapped;
  return files.staged(path);
}

// PREPARE ... FROM literals are rewritten recursively. The nesting cannot
// grow deep: every level must escape the quotes of the literal inside it,
// so the text doubles in size from one level to the next. `mentionsLocal`
// says whether "local" occurs in `sql` in any letter case; `localFiles`,
// when given, receives the values of the LOCAL INFILE literals as
// rewritten, found in the same walk.
base::Result<std::string> rewrite(CaseSandbox& files, std::string_view sql, bool noBackslashEscapes,
                                  const MultiByteCharset* charset, bool mentionsLocal,
                                  std::vector<std::string>* localFiles);

// The new value of the literal `token` at the current position, or nullopt
// when the position is not a file path.
base::Result<std::optional<std::string>> literalValue(CaseSandbox& files,
                                                      const StatementState& state,
                                                      std::string_view token,
                                                      bool noBackslashEscapes,
                                                      const MultiByteCharset* charset) {
  const bool prepare = state.preparePosition();
  const bool write = state.writePosition();
  if (!prepare && !write && !state.readPosition()) return std::optional<std::string>();
  std::string value = sqlStringValue(token, noBackslashEscapes, charset);
  if (prepare) {
    VT_ASSIGN(std::string inner,
              rewrite(files, value, noBackslashEscapes, charset, mentionsLocal(value), nullptr));
    return std::optional<std::string>(std::move(inner));
  }
  if (write) {
    MappedPath mapped = files.mappedDir(files.resolve(value));
    if (mapped.dir && !mapped.dir->temporary)
      return scriptErrorf("cannot write to fixture {}", base::quote(value));
    // A write that no mapping catches goes as written, also within a file
    // area: outside it the server refuses it by its own limit, as a case
    // that expects that refusal needs.
  }
  // The client opens a LOCAL file itself: it gets the sandbox's path,
  // resolved against the test root, never one relative to the runner's
  // working directory.
  if (state.local && state.readPosition()) return std::optional<std::string>(files.readable(value));
  if (!write && !files.area.root.empty()) {
    VT_ASSIGN(std::string path, areaReadPath(files, value));
    return std::optional<std::string>(std::move(path));
  }
  return std::optional<std::string>(serverReadPath(files, value));
}

base::Result<std::string> rewrite(CaseSandbox& files, std::string_view sql, bool noBackslashEscapes,
                                  const MultiByteCharset* charset, bool mentionsLocal,
                                  std::vector<std::string>* localFiles) {
  // Without a copy, a mapping or a server area only a LOCAL file name can
  // change.
  if (files.paths.empty() && files.dirs.empty() && files.area.root.empty() && !mentionsLocal)
    return std::string(sql);
  std::string out;
  size_t copied = 0;  // sql[0, copied) is in `out` already
  VT_TRY(walkTokens(sql, noBackslashEscapes, charset, [&](const TokenAt& at) -> base::Status {
    if (!quotedLiteral(at.token)) return base::ok();
    VT_ASSIGN(std::optional<std::string> value,
              literalValue(files, at.state, at.token, noBackslashEscapes, charset));
    std::string written = sqlStringValue(at.token, noBackslashEscapes, charset);
    if (value && *value != written) {
      out.append(sql.substr(copied, at.pos - copied));
      out += quotedValue(*value, at.token.front(), noBackslashEscapes, charset);
      copied = at.end;
      written = std::move(*value);
    }
    if (localFiles && at.state.local && equalFold(at.state.prev, "INFILE"))
      localFiles->push_back(std::move(written));
    return base::ok();
  }));
  if (copied == 0) return std::string(sql);  // nothing was replaced
  out.append(sql.substr(copied));
  return out;
}

}  // namespace

size_t sqlTokenEnd(std::string_view sql, size_t pos, bool noBackslashEscapes,
                   const MultiByteCharset* charset) {
  const char c = sql[pos];
  const std::string_view rest = sql.substr(pos);
  if (c == '\'' || c == '"' || c == '`') return quotedEnd(sql, pos, noBackslashEscapes, charset);
  if (rest.substr(0, 2) == "/*") {
    size_t close = sql.find("*/", pos + 2);
    return close == std::string_view::npos ? sql.size() : close + 2;
  }
  if (c == '#') return lineCommentEnd(sql, pos);
  if (rest.substr(0, 2) == "--" && (rest.size() == 2 || static_cast<unsigned char>(rest[2]) <= 32))
    return lineCommentEnd(sql, pos);
  if (nameByte(static_cast<unsigned char>(c))) {
    size_t end = pos + 1;
    while (end < sql.size() && nameByte(static_cast<unsigned char>(sql[end]))) ++end;
    return end;
  }
  return pos + 1;
}

std::string sqlStringValue(std::string_view token, bool noBackslashEscapes,
                           const MultiByteCharset* charset) {
  if (token.size() < 2) return {};
  const char quote = token.front();
  const std::string_view inner = token.substr(1, token.size() - 2);
  std::string value;
  value.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    const bool hasNext = i + 1 < inner.size();
    if (twoByteCharacterAt(charset, inner, i)) {
      value += inner.substr(i, 2);
      ++i;
    } else if (c == '\\' && !noBackslashEscapes && hasNext) {
      const char escaped = inner[++i];
      if (escaped == '%' || escaped == '_') value += '\\';
      value += escapedByte(escaped);
    } else if (c == quote && hasNext && inner[i + 1] == quote) {
      value += quote;
      ++i;
    } else {
      value += c;
    }
  }
  return value;
}

base::Result<ServerStatement> serverStatement(CaseSandbox& files, std::string_view sql,
                                              bool noBackslashEscapes,
                                              const MultiByteCharset* charset, bool mentionsLocal) {
  ServerStatement statement;
  VT_ASSIGN(statement.text,
            rewrite(files, sql, noBackslashEscapes, charset, mentionsLocal, &statement.localFiles));
  return statement;
}

base::Result<std::string> serverQuery(CaseSandbox& files, std::string_view sql,
                                      bool noBackslashEscapes, const MultiByteCharset* charset) {
  return rewrite(files, sql, noBackslashEscapes, charset, mentionsLocal(sql), nullptr);
}

std::vector<std::string> localInfilePaths(std::string_view sql, bool noBackslashEscapes,
                                          const MultiByteCharset* charset) {
  if (!mentionsLocal(sql)) return {};
  std::vector<std::string> paths;
  (void)walkTokens(sql, noBackslashEscapes, charset, [&](const TokenAt& at) {
    if (at.state.local && equalFold(at.state.prev, "INFILE") && quotedLiteral(at.token))
      paths.push_back(sqlStringValue(at.token, noBackslashEscapes, charset));
    return base::ok();
  });
  return paths;
}

}  // namespace vantrel::casescript
