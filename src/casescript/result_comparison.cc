/*
 * Compares a script's output with its expected result file, line by line, and reports the first
 * line that differs. compareOutput pulls a line from each file through a LineReader, trims
 * trailing blanks if asked, and rounds off remaining differences through normalizeScores when
 * score decimals are set. It ends with success when both files run out together.
 */
#include "casescript/result_comparison.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "casescript/case_run.h"
#include "casescript/script_errors.h"

namespace vantrel::casescript {
namespace {

// Reads a file descriptor one line at a time through its own buffer.
class LineReader {
 public:
  LineReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  // The next line with its "\n"; empty at the end of the file.
  base::Result<std::string> next() {
    std::string line;
    for (;;) {
      // Also true before the first read, as both positions start at 0. A line longer than the
      // buffer is gathered over several fills.
      if (pos_ == len_) {
        // A last line without a newline is returned as it is; later calls return an empty string.
        if (eof_) return line;
        VT_TRY(fill());
        continue;
      }
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      size_t take = nl ? size_t(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
      line.append(start, take);
      pos_ += take;
      if (nl) return line;
    }
  }

 private:
  base::Status fill() {
    for (;;) {
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::systemError("read " + name_, errno);
      pos_ = 0;
      len_ = size_t(n);
      eof_ = n == 0;
      return base::ok();
    }
  }

  int fd_;
  std::string name_;
  char buf_[64 * 1024];
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

}  // namespace

// Keeps the line ending, so "1 \t\r\n" becomes "1\r\n" and still differs from "1\n".
std::string trimResultLine(std::string_view line) {
  std::string_view end;
  if (line.ends_with("\r\n")) {
    end = line.substr(line.size() - 2);
  } else if (line.ends_with("\n") || line.ends_with("\r")) {
    end = line.substr(line.size() - 1);
  }
  std::string_view content = line.substr(0, line.size() - end.size());
  while (!content.empty() && (content.back() == ' ' || content.back() == '\t'))
    content.remove_suffix(1);
  return std::string(content) + std::string(end);
}

base::Status compareOutput(int outputFd, int resultFd, const std::string& resultFile,
                           const ResultOptions& options, const ScoreRecorder* recorder) {
  // Rewinds just the output; the result file is read from its current position.
  if (::lseek(outputFd, 0, SEEK_SET) < 0) return base::systemError("seek output", errno);
  // Both readers live on the heap: their buffers are large.
  auto actual = std::make_unique<LineReader>(outputFd, "output");
  auto expected = std::make_unique<LineReader>(resultFd, resultFile);
  const bool scores = options.scoreDecimals > 0;
  int64_t offset = 0;
  for (int lineNumber = 1;; ++lineNumber) {
    VT_ASSIGN(std::string want, expected->next());
    VT_ASSIGN(std::string got, actual->next());
    std::string a = options.ignoreTrailingSpace ? trimResultLine(want) : want;
    std::string b = options.ignoreTrailingSpace ? trimResultLine(got) : got;
    if (scores) {
      if (a != b) {
        // The columns recorded for the actual line decide both sides.
        static const ScoreColumns kNone;
        const ScoreColumns& cols = recorder ? recorder->columnsAt(offset) : kNone;
        a = normalizeScores(a, cols, options.scoreDecimals);
        b = normalizeScores(b, cols, options.scoreDecimals);
      }
      // Counts the untrimmed bytes of equal lines too, so that offset is the start of the next
      // output line for columnsAt.
      offset += int64_t(got.size());
    }
    if (a != b) return resultMismatchError(resultFile, lineNumber, std::move(want), std::move(got));
    // Tests the untrimmed lines: a blank line still holds its "\n", so an empty string means the
    // end of the file.
    if (want.empty() && got.empty()) return base::ok();
  }
}

}  // namespace vantrel::casescript
