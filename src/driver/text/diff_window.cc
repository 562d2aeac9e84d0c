#include "driver/text/diff_window.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "base/unique_fd.h"

namespace vantrel::driver {
namespace {

// One side, read at given offsets.
class SideFile {
 public:
  static base::Result<SideFile> open(const std::string& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return base::systemError("open " + path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::systemError("stat " + path, errno);
    if (!S_ISREG(st.st_mode)) return base::errorf("read {}: not a regular file", path);
    return SideFile(path, std::move(fd), size_t(st.st_size));
  }

  size_t size() const { return size_; }

  // Reads exactly `length` bytes at `offset` into `out`.
  base::Status readAt(size_t offset, char* out, size_t length) const {
    while (length > 0) {
      const ssize_t n = ::pread(fd_.get(), out, length, off_t(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::systemError("read " + path_, errno);
      }
      if (n == 0) return base::errorf("read {}: the file shrank while it was read", path_);
      out += n;
      offset += size_t(n);
      length -= size_t(n);
    }
    return base::ok();
  }

  base::Result<std::string> text(size_t from, size_t to) const {
    std::string out(to - from, '\0');
    VT_TRY(readAt(from, out.data(), out.size()));
    return out;
  }

  base::Result<char> byteAt(size_t offset) const {
    char c = 0;
    VT_TRY(readAt(offset, &c, 1));
    return c;
  }

 private:
  SideFile(std::string path, base::UniqueFd fd, size_t size)
      : path_(std::move(path)), fd_(std::move(fd)), size_(size) {}

  std::string path_;
  base::UniqueFd fd_;
  size_t size_;
};

// The common head: where the first line that differs starts, and where the
// window starts (up to `contextLines` lines before it).
struct Head {
  size_t commonBytes = 0;  // bytes equal from the start
  size_t lines = 0;        // lines equal from the start
  size_t differingStart = 0;
  size_t windowStart = 0;
};

base::Result<Head> commonHead(const SideFile& a, const SideFile& b, size_t contextLines) {
  std::vector<char> blockA(kDiffBlockBytes), blockB(kDiffBlockBytes);
  // The starts of the last contextLines + 1 lines seen, the latest at the back.
  std::deque<size_t> starts{0};
  Head head;
  const size_t common = std::min(a.size(), b.size());
  size_t pos = 0;
  while (pos < common) {
    const size_t n = std::min(kDiffBlockBytes, common - pos);
    VT_TRY(a.readAt(pos, blockA.data(), n));
    VT_TRY(b.readAt(pos, blockB.data(), n));
    size_t equal = n;
    if (std::memcmp(blockA.data(), blockB.data(), n) != 0)
      equal = size_t(
          std::mismatch(blockA.begin(), blockA.begin() + std::ptrdiff_t(n), blockB.begin()).first -
          blockA.begin());
    const char* const end = blockA.data() + equal;
    for (const char* p = blockA.data(); p < end;) {
      const void* lf = std::memchr(p, '\n', size_t(end - p));
      if (lf == nullptr) break;
      p = static_cast<const char*>(lf) + 1;
      ++head.lines;
      starts.push_back(pos + size_t(p - blockA.data()));
      if (starts.size() > contextLines + 1) starts.pop_front();
    }
    pos += equal;
    if (equal < n) break;
  }
  head.commonBytes = pos;
  head.differingStart = starts.back();
  head.windowStart = starts.front();
  return head;
}

// Where the window ends in the old file: after at most `contextLines` lines
// of the common tail. The tail is searched from the ends of both files
// backwards, never into the common head (so the lines of the two cannot
// overlap).
base::Result<size_t> windowEnd(const SideFile& a, const SideFile& b, const Head& head,
                               size_t contextLines) {
  std::vector<char> blockA(kDiffBlockBytes), blockB(kDiffBlockBytes);
  const size_t limit = std::min(a.size(), b.size()) - head.differingStart;
  size_t tail = 0;  // bytes equal from the end
  while (tail < limit) {
    const size_t n = std::min(kDiffBlockBytes, limit - tail);
    VT_TRY(a.readAt(a.size() - tail - n, blockA.data(), n));
    VT_TRY(b.readAt(b.size() - tail - n, blockB.data(), n));
    size_t equal = 0;
    if (std::memcmp(blockA.data(), blockB.data(), n) == 0) {
      equal = n;
    } else {
      while (equal < n && blockA[n - 1 - equal] == blockB[n - 1 - equal]) ++equal;
    }
    tail += equal;
    if (equal < n) break;
  }

  // The first line feeds of the old file in the common tail (but the one
  // ending the file): each starts a tail line. Only the first few matter.
  std::vector<size_t> lineFeeds;
  const size_t lastFeed = a.size() == 0 ? 0 : a.size() - 1;
  for (size_t pos = a.size() - tail; pos < lastFeed && lineFeeds.size() <= contextLines;) {
    const size_t n = std::min(kDiffBlockBytes, lastFeed - pos);
    VT_TRY(a.readAt(pos, blockA.data(), n));
    for (const char* p = blockA.data(); lineFeeds.size() <= contextLines;) {
      const void* lf = std::memchr(p, '\n', size_t(blockA.data() + n - p));
      if (lf == nullptr) break;
      p = static_cast<const char*>(lf) + 1;
      lineFeeds.push_back(pos + size_t(p - blockA.data()) - 1);
    }
    pos += n;
  }

  // The tail lines' starts, in order. Where the equal bytes begin, a line
  // starts in both files only if each has a line start there.
  std::vector<size_t> tailStarts;
  const size_t startA = a.size() - tail, startB = b.size() - tail;
  if (startA < a.size()) {
    auto lineStart = [&](const SideFile& f, size_t at) -> base::Result<bool> {
      if (at == head.differingStart) return true;
      VT_ASSIGN(char before, f.byteAt(at - 1));
      return before == '\n';
    };
    VT_ASSIGN(bool inA, lineStart(a, startA));
    VT_ASSIGN(bool inB, lineStart(b, startB));
    if (inA && inB) tailStarts.push_back(startA);
  }
  for (size_t lf : lineFeeds) tailStarts.push_back(lf + 1);
  return tailStarts.size() > contextLines ? tailStarts[contextLines] : a.size();
}

}  // namespace

base::Result<DiffWindow> differingWindow(const std::string& oldPath, const std::string& newPath,
                                         size_t contextLines) {
  VT_ASSIGN(SideFile a, SideFile::open(oldPath));
  VT_ASSIGN(SideFile b, SideFile::open(newPath));
  DiffWindow window;
  VT_ASSIGN(Head head, commonHead(a, b, contextLines));
  if (head.commonBytes == a.size() && head.commonBytes == b.size()) {
    window.equal = true;
    return window;
  }
  VT_ASSIGN(size_t endA, windowEnd(a, b, head, contextLines));
  // The bytes after the window are the same in both files.
  const size_t endB = b.size() - (a.size() - endA);
  window.firstLine = head.lines - std::min(head.lines, contextLines);
  VT_ASSIGN(window.oldText, a.text(head.windowStart, endA));
  VT_ASSIGN(window.newText, b.text(head.windowStart, endB));
  return window;
}

}  // namespace vantrel::driver
