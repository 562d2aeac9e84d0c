// Error values.
//
// An Error carries its full message text, a kind, an optional typed detail
// (a server error's code, a system errno) and the errors it wraps. Layers add
// context by wrapping: the new error's text is usually "context: " followed by
// the cause's text, and the cause stays findable by kind, detail type or
// identity. Several errors can be joined into one whose text lists them one per
// line. Errors are cheap to copy (shared, immutable nodes).
#pragma once

#include <fmt/format.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::base {

enum class ErrorKind {
  kPlain,
  kCanceled,          // "context canceled"
  kDeadlineExceeded,  // "context deadline exceeded"
  kSystem,            // an operating-system call failed; detail is SystemErrorDetail
  kScript,            // the test script is at fault (no retry)
  kSkip,              // the case asked to be skipped
  kResultMismatch,    // the output differs from the expected result
  kServer,            // a MySQL server error; detail carries code, state, message
  kExitRequest,       // the script asked to end ("exit requested")
  kTimeout,           // a bounded wait ran out of time (not a context deadline)
  // Connection failures of the MySQL client, told apart by callers.
  kNetwork,
  kBadConnection,
  kClosedConnection,
  kInvalidConnection,
  kEndOfStream,
  kUnexpectedEndOfStream,
};

// Typed payload of an error; find it with Error::find<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

// The errno of a failed system call.
class SystemErrorDetail : public ErrorDetail {
 public:
  explicit SystemErrorDetail(int err) : errnum(err) {}
  int errnum;
};

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text);
  Error(ErrorKind kind, std::string text, std::shared_ptr<const ErrorDetail> detail = nullptr);

  // An error with `text` (normally containing the cause's text) that wraps `cause`.
  static Error wrapping(const Error& cause, std::string text);
  // An error wrapping several causes; its text is theirs, one per line.
  static Error joined(std::vector<Error> causes);
  // `cause` as it reads (same text and kind) with `detail` added: a layer
  // that learns what an error means marks it without rewording it.
  static Error annotated(const Error& cause, std::shared_ptr<const ErrorDetail> detail);

  const std::string& text() const { return node_->text; }
  ErrorKind kind() const { return node_->kind; }

  // True when this error or any error it wraps has the kind.
  bool has(ErrorKind kind) const;
  // True when this error is, or wraps, the very same error value as `target`.
  bool is(const Error& target) const;
  // The first detail of type D in this error or the errors it wraps.
  template <class D>
  const D* find() const {
    const D* found = nullptr;
    visit([&](const Node& n) {
      if (!found && n.detail) found = dynamic_cast<const D*>(n.detail.get());
      return found != nullptr;
    });
    return found;
  }
  // The first error in the chain (this one included) with the kind.
  std::optional<Error> findKind(ErrorKind kind) const;
  // The errno of the first system error in the chain, or 0.
  int systemErrno() const;
  // The errors this one wraps: one for a wrapper, several for a join, none
  // for an error that wraps nothing.
  const std::vector<Error>& causes() const { return node_->causes; }

 private:
  struct Node {
    std::string text;
    ErrorKind kind = ErrorKind::kPlain;
    std::shared_ptr<const ErrorDetail> detail;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  // Depth-first pre-order walk; stops when `f` returns true. Returns whether it stopped.
  template <class F>
  bool visit(F&& f) const {
    if (f(*node_)) return true;
    for (const Error& c : node_->causes)
      if (c.visit(f)) return true;
    return false;
  }

  std::shared_ptr<const Node> node_;
};

// A plain error with formatted text.
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps `cause` in an error with formatted text; pass `cause` as an argument
// where its text belongs, e.g. wrapf(err, "line {}: {}", n, err).
template <class... Args>
Error wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::wrapping(cause, fmt::format(f, std::forward<Args>(args)...));
}

// Wraps with "prefix" + cause text.
Error wrapPrefix(const Error& cause, std::string_view prefix);

// The errno's description in lower case, as our messages read
// ("no such file or directory").
std::string systemReason(int errnum);

// An error from errno: text "<what>: <systemReason>", kind kSystem.
Error systemError(std::string_view what, int errnum);

// Joins the present errors: nullopt when none, the one itself when only one,
// otherwise a joined error. Used to add clean-up errors to a function's result.
std::optional<Error> joinErrors(std::initializer_list<std::optional<Error>> errors);
std::optional<Error> joinErrors(const std::vector<Error>& errors);

// The errors that a cancellation context reports.
Error canceledError();
Error deadlineExceededError();

}  // namespace vantrel::base

template <>
struct fmt::formatter<vantrel::base::Error> : fmt::formatter<std::string_view> {
  auto format(const vantrel::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
