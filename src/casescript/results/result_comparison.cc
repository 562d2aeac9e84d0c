#include "casescript/results/result_comparison.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "casescript/script/script_errors.h"

namespace vantrel::casescript {
namespace {

// Reads a file descriptor one line at a time through its own buffer.
class LineReader {
 public:
  LineReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  // Reads the next line, with its "\n", into `line` (reusing its memory);
  // empty at the end of the file.
  base::Status next(std::string& line) {
    line.clear();
    for (;;) {
      if (pos_ == len_) {
        if (eof_) return base::ok();
        VT_TRY(fill());
        continue;
      }
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      size_t take = nl ? size_t(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
      line.append(start, take);
      pos_ += take;
      if (nl) return base::ok();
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

// Whether an expected and an actual line count as equal: as read, or without
// trailing blanks, and with score columns normalised when the suite asks for
// them and the lines differ otherwise.
bool linesMatch(std::string_view want, std::string_view got, const ResultOptions& options,
                const ScoreColumns& columns) {
  std::string trimmedWant, trimmedGot;
  if (options.ignoreTrailingSpace) {
    trimmedWant = trimResultLine(want);
    trimmedGot = trimResultLine(got);
    want = trimmedWant;
    got = trimmedGot;
  }
  if (want == got) return true;
  if (options.scoreDecimals <= 0) return false;
  return normalizeScores(want, columns, options.scoreDecimals) ==
         normalizeScores(got, columns, options.scoreDecimals);
}

base::Status compareOutput(int outputFd, int resultFd, const std::string& resultFile,
                           const ResultOptions& options, const ScoreTracker* tracker) {
  if (::lseek(outputFd, 0, SEEK_SET) < 0) return base::systemError("seek output", errno);
  // Both readers live on the heap: their buffers are large.
  auto actual = std::make_unique<LineReader>(outputFd, "output");
  auto expected = std::make_unique<LineReader>(resultFd, resultFile);
  static const ScoreColumns kNone;
  std::string want, got;
  int64_t offset = 0;  // where the actual line begins in the output
  for (int lineNumber = 1;; ++lineNumber) {
    VT_TRY(expected->next(want));
    VT_TRY(actual->next(got));
    // The columns recorded for the actual line decide both sides.
    const ScoreColumns& columns = tracker ? tracker->columnsAt(offset) : kNone;
    if (!linesMatch(want, got, options, columns))
      return resultMismatchError(resultFile, lineNumber, want, got);
    if (want.empty() && got.empty()) return base::ok();
    offset += int64_t(got.size());
  }
}

}  // namespace vantrel::casescript
