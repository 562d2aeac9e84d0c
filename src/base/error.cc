/*
 * Builds errors as immutable shared nodes that hold their causes, and searches the resulting tree.
 * Wrapping, joining and annotating each create a new node and leave the cause untouched, so copies
 * held elsewhere keep their text and kind. Lookups go depth first from the outermost error, so a
 * wrapper's own kind or detail is found before one in its causes.
 */
#include "base/error.h"

#include <cstring>

#include "base/ascii.h"

namespace vantrel::base {

Error::Error(std::string text) : Error(ErrorKind::kPlain, std::move(text)) {}

Error::Error(ErrorKind kind, std::string text, std::shared_ptr<const ErrorDetail> detail)
    : node_(std::make_shared<Node>(Node{std::move(text), kind, std::move(detail), {}})) {}

Error Error::wrapping(const Error& cause, std::string text) {
  return Error(std::make_shared<Node>(Node{std::move(text), ErrorKind::kPlain, nullptr, {cause}}));
}

// The text must be built before causes is moved into the node. The join itself is kPlain, so the
// kinds of its parts show up through has() or findKind(), not kind().
Error Error::joined(std::vector<Error> causes) {
  std::string text;
  for (const Error& c : causes) {
    if (!text.empty()) text += '\n';
    text += c.text();
  }
  return Error(
      std::make_shared<Node>(Node{std::move(text), ErrorKind::kPlain, nullptr, std::move(causes)}));
}

Error Error::annotated(const Error& cause, std::shared_ptr<const ErrorDetail> detail) {
  return Error(
      std::make_shared<Node>(Node{cause.text(), cause.kind(), std::move(detail), {cause}}));
}

bool Error::has(ErrorKind kind) const {
  return visit([&](const Node& n) { return n.kind == kind; });
}

// Compares node addresses, not text or kind: copies share a node and match, while two errors built
// separately from the same words do not.
bool Error::is(const Error& target) const {
  return visit([&](const Node& n) { return &n == target.node_.get(); });
}

std::optional<Error> Error::findKind(ErrorKind kind) const {
  if (node_->kind == kind) return *this;
  for (const Error& c : node_->causes)
    if (auto found = c.findKind(kind)) return found;
  return std::nullopt;
}

int Error::systemErrno() const {
  const auto* d = find<SystemErrorDetail>();
  return d ? d->errnum : 0;
}

Error wrapPrefix(const Error& cause, std::string_view prefix) {
  std::string text(prefix);
  text += cause.text();
  return Error::wrapping(cause, std::move(text));
}

std::string systemReason(int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) reason[0] = asciiLower(reason[0]);
  return reason;
}

Error systemError(std::string_view what, int errnum) {
  std::string text(what);
  text += ": ";
  text += systemReason(errnum);
  return Error(ErrorKind::kSystem, std::move(text), std::make_shared<SystemErrorDetail>(errnum));
}

std::optional<Error> joinErrors(const std::vector<Error>& errors) {
  if (errors.empty()) return std::nullopt;
  if (errors.size() == 1) return errors.front();
  return Error::joined(errors);
}

std::optional<Error> joinErrors(std::initializer_list<std::optional<Error>> errors) {
  std::vector<Error> present;
  for (const auto& e : errors)
    if (e) present.push_back(*e);
  return joinErrors(present);
}

// The static gives each call the same node, which lets is(canceledError()) recognise a
// cancellation beneath its wrappers.
Error canceledError() {
  static const Error canceled(ErrorKind::kCanceled, "context canceled");
  return canceled;
}

Error deadlineExceededError() {
  static const Error exceeded(ErrorKind::kDeadlineExceeded, "context deadline exceeded");
  return exceeded;
}

}  // namespace vantrel::base
