// The buffered writer through which a case writes its output.
//
// Everything a case writes (echoed statements, results, `echo` lines) goes
// through one `OutputWriter` into a sink: the case's output file, the score
// tracker in front of it, or a string in tests. Writes are buffered and
// reach the sink when the buffer fills or on `flush`: at the end of the
// case, before its output is compared, and before anything of the case reads
// its output file (cat_file). The first sink error is sticky: it is returned by
// that call and by every later write and flush, and nothing more reaches the
// sink, so a case never goes on writing after part of its output was lost.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vantrel::casescript {

// Where buffered output ends up. `write` must take all of `data` or fail.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual base::Status write(std::string_view data) = 0;
};

// Writes to a file descriptor it does not own. `name` appears in errors
// ("write <name>: ...").
class FdSink : public OutputSink {
 public:
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  base::Status write(std::string_view data) override;

 private:
  int fd_;
  std::string name_;
};

// Appends to a string in memory; never fails.
class StringSink : public OutputSink {
 public:
  base::Status write(std::string_view data) override;
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

class OutputWriter {
 public:
  static constexpr size_t kDefaultBufferSize = 64 * 1024;

  // Borrows `sink`, which must outlive the writer. Without a sink, text is
  // buffered and flushing it fails.
  explicit OutputWriter(OutputSink* sink = nullptr, size_t bufferSize = kDefaultBufferSize)
      : sink_(sink), limit_(bufferSize) {}

  // Points the writer at another sink; buffered text goes to the new one.
  void setSink(OutputSink* sink) { sink_ = sink; }

  // Buffers `data`, passing the buffer to the sink when it fills.
  base::Status write(std::string_view data);
  // Passes everything buffered to the sink.
  base::Status flush();

  size_t buffered() const { return buf_.size(); }

 private:
  OutputSink* sink_;
  size_t limit_;
  std::string buf_;
  std::optional<base::Error> err_;
};

}  // namespace vantrel::casescript
