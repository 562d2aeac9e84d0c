/*
 * Gathers small writes into one buffer and hands it whole to the sink.
 */
#include "casescript/results/output_writer.h"

#include "base/file_write.h"

namespace vantrel::casescript {

base::Status FdSink::write(std::string_view data) { return base::writeAll(fd_, data, name_); }

base::Status StringSink::write(std::string_view data) {
  text_.append(data);
  return base::ok();
}

base::Status OutputWriter::write(std::string_view data) {
  if (err_) return *err_;
  buf_.append(data);
  if (buf_.size() >= limit_) return flush();
  return base::ok();
}

base::Status OutputWriter::flush() {
  if (err_) return *err_;
  if (buf_.empty()) return base::ok();
  // Neither sets err_ nor clears the buffer, so a flush after setSink can still deliver the text.
  if (sink_ == nullptr) return base::errorf("output writer has no destination");
  base::Status st = sink_->write(buf_);
  // Cleared even on failure, since the sink may already have taken part of it.
  buf_.clear();
  if (!st) err_ = st.error();
  return st;
}

}  // namespace vantrel::casescript
