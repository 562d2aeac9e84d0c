#include "casescript/results/result_rendering.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "base/text.h"
#include "casescript/script/memory_budget.h"

#include <fmt/format.h>

namespace vantrel::casescript {
namespace {

// A table cell is filled up to at most this many display cells, so that one
// huge value does not pad every other line of its column as wide; the border
// still spans the full width.
constexpr uint64_t kMaxFill = 1024;

// A NULL value in every layout.
constexpr std::string_view kNull = "NULL";

constexpr std::array<std::string_view, 6> kTrackerNames = {
    "SYSTEM_VARIABLES", "SCHEMA", "STATE_CHANGE", "GTIDS", "TRANSACTION_CHARACTERISTICS",
    "TRANSACTION_STATE"};

// Code points that occupy two display cells (East Asian wide characters),
// inclusive and sorted by start.
struct CodeRange {
  char32_t from;
  char32_t to;
};
constexpr std::array<CodeRange, 29> kWideRanges = {{
    {0x1100, 0x1159}, {0x115F, 0x115F}, {0x2329, 0x232A}, {0x2E80, 0x2E99}, {0x2E9B, 0x2EF3},
    {0x2F00, 0x2FD5}, {0x2FF0, 0x2FFB}, {0x3000, 0x303E}, {0x3041, 0x3096}, {0x3099, 0x30FF},
    {0x3105, 0x312C}, {0x3131, 0x318E}, {0x3190, 0x31B7}, {0x31F0, 0x321E}, {0x3220, 0x3243},
    {0x3250, 0x327D}, {0x327F, 0x32FE}, {0x3300, 0x4DB5}, {0x4E00, 0x9FA5}, {0xA000, 0xA48C},
    {0xA490, 0xA4C6}, {0xAC00, 0xD7A3}, {0xF900, 0xFA2D}, {0xFA30, 0xFA6A}, {0xFE30, 0xFE52},
    {0xFE54, 0xFE66}, {0xFE68, 0xFE6B}, {0xFF01, 0xFF60}, {0xFFE0, 0xFFE6},
}};

bool wide(char32_t cp) {
  auto after = std::upper_bound(kWideRanges.begin(), kWideRanges.end(), cp,
                                [](char32_t c, const CodeRange& r) { return c < r.from; });
  return after != kWideRanges.begin() && cp <= std::prev(after)->to;
}

// Write errors stay in the writer, which reports the first one at the flush
// that ends the command; rendering goes on regardless.
void emit(OutputWriter& out, std::string_view text) { (void)out.write(text); }

// Whether `format.replace` can change a text at all; without any rewriting
// texts are copied as they are, with no temporary string per cell.
bool rewrites(const ResultFormat& format) {
  return !format.regex.empty() || format.digits.has_value() || format.replacer != nullptr;
}

void appendRewritten(std::string& line, std::string_view text, const ResultFormat& format) {
  if (rewrites(format)) {
    line += format.replace(text);
  } else {
    line += text;
  }
}

// `cell` or the `replace_column` text of column `index`.
std::string_view columnReplaced(std::string_view cell, size_t index, const ResultFormat& format) {
  if (format.columns.empty()) return cell;
  auto it = format.columns.find(index);
  return it == format.columns.end() ? cell : std::string_view(it->second);
}

// Append-only storage for the many short texts a result retains. Texts go
// into blocks of at least kBlockSize bytes, so growing never moves what is
// stored (views stay valid) and never holds two copies of it at once, as a
// doubling buffer would.
class TextArena {
 public:
  // Copies `text` in; the view stays valid until `clear`.
  std::string_view add(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > left_) {
      const size_t size = std::max(kBlockSize, text.size());
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      next_ = blocks_.back().get();
      left_ = size;
      allocated_ += size;
    }
    std::memcpy(next_, text.data(), text.size());
    std::string_view stored(next_, text.size());
    next_ += text.size();
    left_ -= text.size();
    return stored;
  }
  void clear() {
    blocks_.clear();
    next_ = nullptr;
    left_ = 0;
    allocated_ = 0;
  }
  // Bytes of the blocks held.
  size_t footprint() const { return allocated_; }

 private:
  static constexpr size_t kBlockSize = 1 << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t left_ = 0;
  size_t allocated_ = 0;
};

// Lists of retained texts are deques: they grow without moving or briefly
// doubling what they hold, which for a million rows is tens of megabytes.

// Texts kept in order: the lines of a result set until its headings are out.
class TextList {
 public:
  void add(std::string_view text) { texts_.push_back(arena_.add(text)); }
  size_t size() const { return texts_.size(); }
  std::string_view operator[](size_t i) const { return texts_[i]; }
  void clear() {
    texts_.clear();
    arena_.clear();
  }
  // Bytes held, the list's entries included.
  size_t footprint() const { return arena_.footprint() + texts_.size() * sizeof(std::string_view); }

 private:
  TextArena arena_;
  std::deque<std::string_view> texts_;
};

// The cells of the retained rows of a result set (table layout): each row's
// cells stored back to back as one text, with the end of every cell in it.
class RowList {
 public:
  // Errors: a row whose cells together exceed 4 GiB (cell ends are 32-bit;
  // a row is one protocol packet, which the client already limits).
  base::Status add(std::span<const std::string_view> cells, std::string& scratch) {
    scratch.clear();
    for (std::string_view cell : cells) scratch += cell;
    if (scratch.size() > UINT32_MAX) return base::Error("result row too large to render");
    uint32_t end = 0;
    for (std::string_view cell : cells) {
      end += static_cast<uint32_t>(cell.size());
      cellEnds_.push_back(end);
    }
    rows_.push_back(arena_.add(scratch));
    return base::ok();
  }
  size_t size() const { return rows_.size(); }
  // Cell `column` of row `row`, for rows of `columns` cells.
  std::string_view cell(size_t row, size_t column, size_t columns) const {
    const size_t at = row * columns + column;
    const uint32_t begin = column == 0 ? 0 : cellEnds_[at - 1];
    return rows_[row].substr(begin, cellEnds_[at] - begin);
  }
  void clear() {
    rows_.clear();
    cellEnds_.clear();
    arena_.clear();
  }
  // Bytes held, the entries of both lists included.
  size_t footprint() const {
    return arena_.footprint() + rows_.size() * sizeof(std::string_view) +
           cellEnds_.size() * sizeof(uint32_t);
  }

 private:
  TextArena arena_;
  std::deque<std::string_view> rows_;
  std::deque<uint32_t> cellEnds_;
};

// One cell with its fill: up to the column width (at most kMaxFill) in
// display cells, before the cell when right-aligned.
void appendTableCell(std::string& line, std::string_view cell, uint64_t width, bool right) {
  const int64_t fill =
      static_cast<int64_t>(std::min(width, kMaxFill)) - static_cast<int64_t>(cellWidth(cell));
  const size_t spaces = fill > 0 ? static_cast<size_t>(fill) : 0;
  if (right) line.append(spaces, ' ');
  line += cell;
  if (!right) line.append(spaces, ' ');
}

// The data-line writer of one `renderResult` call. Lines are printed at once, or
// held whole until `flush` (a held statement), or cut at every line feed and
// NUL byte into pieces that are sorted at `flush` (a sorted statement).
class DataLines {
 public:
  DataLines(OutputWriter& out, bool hold, bool sorted, ScoreOutput* scores)
      : out_(out), hold_(hold), sorted_(sorted), scores_(scores) {}

  // Lines are held back rather than printed.
  bool holding() const { return hold_ || sorted_; }
  // Bytes of the held lines, their entries included.
  size_t footprint() const { return arena_.footprint() + held_.size() * sizeof(Held); }

  // The score columns that the lines of the current result set have, and its
  // number of columns; empty columns: none.
  void setScoreColumns(ScoreColumns columns, size_t columnCount) {
    columnCount_ = columnCount;
    current_ = kNoScores;
    if (columns.empty()) return;
    scoreSets_.push_back(std::move(columns));
    current_ = static_cast<int32_t>(scoreSets_.size() - 1);
  }

  void write(std::string_view text) {
    const int32_t scores = lineScores(text);
    if (sorted_) {
      holdPieces(text, scores);
    } else if (hold_) {
      holdLine(text, scores);
    } else {
      print(text, scores);
    }
  }

  // The held state, to drop what a result set held when reading it failed
  // half-way: such a set contributes no data lines.
  struct Mark {
    size_t lines = 0;
    bool stopped = false;
  };
  // The dropped texts stay in the arena until the end of the call.
  Mark mark() const { return {held_.size(), stopped_}; }
  void rollback(const Mark& m) {
    held_.resize(m.lines);
    stopped_ = m.stopped;
  }

  // Prints the held lines, sorted by their bytes (unsigned, a prefix before
  // a longer text, equal texts in the order they came) when sorting.
  void flush() {
    if (sorted_) {
      std::stable_sort(held_.begin(), held_.end(), [](const Held& a, const Held& b) {
        return a.text < b.text;  // char_traits<char> compares as unsigned bytes
      });
    }
    for (const Held& h : held_) print(h.text, h.scores);
    std::deque<Held>().swap(held_);
    arena_.clear();
  }

 private:
  static constexpr int32_t kNoScores = -1;

  struct Held {
    std::string_view text;  // in arena_
    int32_t scores;         // index into scoreSets_, or kNoScores
  };

  // A line keeps the set's score columns only when its fields are exactly
  // the set's columns: no line feed or NUL inside, one TAB between columns.
  int32_t lineScores(std::string_view text) const {
    if (current_ == kNoScores) return kNoScores;
    if (text.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) return kNoScores;
    const size_t fields = static_cast<size_t>(std::count(text.begin(), text.end(), '\t')) + 1;
    return fields == columnCount_ ? current_ : kNoScores;
  }

  void holdLine(std::string_view text, int32_t scores) {
    held_.push_back({arena_.add(text), scores});
  }

  // Every piece between line feeds and NUL bytes is its own sorted line. A
  // piece that begins with a NUL byte ends the data lines of the statement:
  // it and everything after it are dropped.
  void holdPieces(std::string_view text, int32_t scores) {
    while (!stopped_) {
      if (!text.empty() && text.front() == '\0') {
        stopped_ = true;
        return;
      }
      const size_t cut = text.find_first_of(std::string_view("\n\0", 2));
      if (cut == std::string_view::npos) {
        holdLine(text, scores);
        return;
      }
      holdLine(text.substr(0, cut), scores);
      text.remove_prefix(cut + 1);
    }
  }

  // Records the line's score columns under the offset at which it will begin
  // in the output file, then writes it.
  void print(std::string_view text, int32_t scores) {
    if (scores != kNoScores && scores_ != nullptr) {
      scores_->note(scores_->written() + static_cast<int64_t>(out_.buffered()),
                    scoreSets_[static_cast<size_t>(scores)]);
    }
    emit(out_, text);
    emit(out_, "\n");
  }

  OutputWriter& out_;
  const bool hold_;
  const bool sorted_;
  ScoreOutput* const scores_;
  bool stopped_ = false;
  std::vector<ScoreColumns> scoreSets_;
  int32_t current_ = kNoScores;
  size_t columnCount_ = 0;
  TextArena arena_;
  std::deque<Held> held_;
};

// The state of one `renderResult` call: its data-line writer, its trailer
// (the footers and closing borders that must follow held data lines), the
// trackers the next result set carries, and buffers reused for every row.
class RenderCall {
 public:
  RenderCall(const base::Context& ctx, mysql::Rows& rows, RenderMode mode, OutputWriter& out,
             const ResultFormat& format, mysql::TrackerValues* trackers)
      : ctx_(ctx),
        rows_(rows),
        mode_(mode),
        out_(out),
        format_(format),
        trackers_(trackers),
        switches_{format.display.info, format.display.track, format.display.variablesOnOneLine},
        lines_(out, mode.hold, format.sorted && !mode.warnings, format.scores),
        trailerBuffered_(lines_.holding()),
        defaultBudget_(format.budget == nullptr ? std::make_unique<MemoryBudget>() : nullptr),
        retained_(format.budget != nullptr ? format.budget : defaultBudget_.get()) {}

  // Every result of the cursor, the first one and each one it advances to.
  base::Status renderAll() {
    while (true) {
      if (rows_.columns().empty()) {
        okResult();
      } else {
        VT_TRY(resultSet());
      }
      VT_ASSIGN(bool more, rows_.nextResultSet(ctx_));
      if (!more) return base::ok();
    }
  }

  // What every way out writes: the held data lines, then the trailer.
  void finish() {
    lines_.flush();
    if (trailerBuffered_ && !trailer_.empty()) emit(out_, trailer_);
  }

 private:
  void okResult();
  base::Status resultSet();
  base::Result<uint64_t> readRows(bool table);
  base::Result<uint64_t> readLoggedRows(bool table, bool direct);
  void writeTable(const std::vector<mysql::ColumnInfo>& columns);
  bool footers() const { return mode_.log && !mode_.warnings; }
  // What the call keeps of the reply to lay it out, sort it or hold it is a
  // share of the case's memory budget until the call ends.
  base::Status checkRetained() {
    const size_t kept =
        cells_.footprint() + setLines_.footprint() + lines_.footprint() + trailer_.capacity();
    return retained_.resize(kept, "the rows kept to lay out, sort or hold a result");
  }

  // Runs `produce` on the trailer: the buffer when lines are held, else
  // straight to the output.
  template <class F>
  void toTrailer(F&& produce) {
    if (trailerBuffered_) {
      produce(trailer_);
      return;
    }
    scratch_.clear();
    produce(scratch_);
    emit(out_, scratch_);
  }

  const base::Context& ctx_;
  mysql::Rows& rows_;
  const RenderMode mode_;
  OutputWriter& out_;
  const ResultFormat& format_;
  mysql::TrackerValues* const trackers_;  // of the last OK packet; null: none kept
  const FooterSwitches switches_;
  DataLines lines_;
  const bool trailerBuffered_;
  std::string trailer_;
  // Per result set, reused.
  std::vector<std::string> names_;
  std::vector<uint64_t> widths_;  // greatest byte length of non-NULL values
  RowList cells_;                 // table layout: the retained rows
  TextList setLines_;             // printed layouts: the set's lines until its headings are out
  // Per row, reused.
  std::vector<std::string_view> cellViews_;
  std::string scratch_;
  std::string rowBytes_;  // a table row's cells back to back
  std::string cell_;      // a table cell with its NUL bytes made spaces
  // The budget when the format names none, and what the call holds of it.
  std::unique_ptr<MemoryBudget> defaultBudget_;
  BudgetShare retained_;
};

// An OK result: its footer, with its own affected rows, info text and
// trackers, which later result sets carry.
void RenderCall::okResult() {
  if (trackers_ != nullptr) *trackers_ = rows_.trackers();
  if (!footers()) return;
  toTrailer([&](std::string& s) {
    appendFooter(s, switches_, rows_.affectedRows(), rows_.info(), rows_.trackers());
  });
}

base::Status RenderCall::resultSet() {
  const std::vector<mysql::ColumnInfo>& columns = rows_.columns();
  const size_t n = columns.size();
  names_.resize(n);
  for (size_t i = 0; i < n; ++i) names_[i] = columns[i].name;

  const Display& display = format_.display;
  const bool table = !mode_.warnings && !mode_.plainOnly && display.version >= 3 && n > 0;
  const bool headings = mode_.log && !mode_.warnings && n > 0 && !display.vertical && !table;
  widths_.assign(n, 0);
  // Score columns are recorded in the plain horizontal layout only.
  lines_.setScoreColumns(
      format_.scores != nullptr && headings ? namedScoreColumns(names_) : ScoreColumns{}, n);

  VT_ASSIGN(uint64_t rowCount, readRows(table));

  if (mode_.log && display.metadata && !mode_.warnings && n > 0) {
    TextRewrite rewrite;
    if (rewrites(format_)) rewrite = [this](std::string_view t) { return format_.replace(t); };
    scratch_.clear();
    appendMetadata(scratch_, columns, widths_, rewrite);
    emit(out_, scratch_);
  }
  if (headings) {
    scratch_.clear();
    appendHeadings(scratch_, names_, format_);
    emit(out_, scratch_);
  }
  // The warnings are asked for only when the statement reported some: the
  // heading stands even when none is left to show (max_error_count=0).
  if (mode_.warnings) emit(out_, "Warnings:\n");

  if (table && mode_.log) {
    writeTable(columns);
  } else {
    for (size_t i = 0; i < setLines_.size(); ++i) lines_.write(setLines_[i]);
    setLines_.clear();
  }

  if (footers() && n > 0) {
    static const mysql::TrackerValues kNone;
    const mysql::TrackerValues& carried = trackers_ != nullptr ? *trackers_ : kNone;
    toTrailer([&](std::string& s) { appendFooter(s, switches_, rowCount, {}, carried); });
  }
  return base::ok();
}

// Reads every row of the current result and returns how many there were.
// Logged rows become lines (held ones go to the data-line writer at once,
// since nothing is printed before the end of the call anyway) or, for the
// table layout, retained cells. When reading fails, what the set retained or
// held is dropped.
base::Result<uint64_t> RenderCall::readRows(bool table) {
  if (!mode_.log) {
    uint64_t count = 0;
    while (true) {
      VT_ASSIGN(bool more, rows_.next(ctx_, nullptr));
      if (!more) return count;
      ++count;
    }
  }
  const bool direct = !table && !lines_.holding();
  const DataLines::Mark mark = lines_.mark();
  base::Result<uint64_t> read = readLoggedRows(table, direct);
  if (!read) {
    lines_.rollback(mark);
    cells_.clear();
    setLines_.clear();
  }
  return read;
}

base::Result<uint64_t> RenderCall::readLoggedRows(bool table, bool direct) {
  const size_t n = names_.size();
  uint64_t count = 0;
  while (true) {
    VT_ASSIGN(bool more, rows_.nextRow(ctx_));
    if (!more) return count;
    ++count;
    const std::span<const std::optional<std::string_view>> row = rows_.row();
    cellViews_.clear();
    for (size_t i = 0; i < n; ++i) {
      if (i < row.size() && row[i].has_value()) {
        widths_[i] = std::max<uint64_t>(widths_[i], row[i]->size());
        cellViews_.push_back(*row[i]);
      } else {
        cellViews_.push_back(kNull);
      }
    }
    if (table) {
      VT_TRY(cells_.add(cellViews_, rowBytes_));
      VT_TRY(checkRetained());
      continue;
    }
    scratch_.clear();
    appendPlainRow(scratch_, names_, cellViews_, format_);
    if (direct) {
      setLines_.add(scratch_);
    } else {
      lines_.write(scratch_);
    }
    VT_TRY(checkRetained());
  }
}

void RenderCall::writeTable(const std::vector<mysql::ColumnInfo>& columns) {
  const size_t n = names_.size();
  std::vector<uint64_t> widths(n);
  std::vector<bool> right(n);
  for (size_t i = 0; i < n; ++i) {
    widths[i] = std::max<uint64_t>(widths_[i], names_[i].size());
    if ((columns[i].flags & mysql::kNotNullFlag) == 0) widths[i] = std::max<uint64_t>(widths[i], 4);
    right[i] = mysql::numericType(columns[i].type);
  }

  std::string border = "+";
  for (uint64_t w : widths) {
    border.append(w + 2, '-');
    border += '+';
  }
  border += '\n';

  scratch_ = border;
  scratch_ += '|';
  for (size_t i = 0; i < n; ++i) {
    scratch_ += ' ';
    appendTableCell(scratch_, names_[i], widths[i], false);
    scratch_ += " |";
  }
  scratch_ += '\n';
  scratch_ += border;
  emit(out_, scratch_);

  for (size_t r = 0; r < cells_.size(); ++r) {
    scratch_ = '|';
    for (size_t i = 0; i < n; ++i) {
      std::string_view cell = columnReplaced(cells_.cell(r, i, n), i, format_);
      std::string rewritten;
      if (!format_.regex.empty()) {
        rewritten = format_.applyRegex(cell);
        cell = rewritten;
      }
      if (cell.find('\0') != std::string_view::npos) {
        cell_.assign(cell);
        std::replace(cell_.begin(), cell_.end(), '\0', ' ');
        cell = cell_;
      }
      scratch_ += ' ';
      appendTableCell(scratch_, cell, widths[i], right[i]);
      scratch_ += " |";
    }
    lines_.write(scratch_);
  }
  cells_.clear();

  toTrailer([&](std::string& t) { t += border; });
}

}  // namespace

base::Status renderResult(const base::Context& ctx, mysql::Rows& rows, RenderMode mode,
                          OutputWriter& out, const ResultFormat& format,
                          mysql::TrackerValues* trackers) {
  const bool rewriteFailedBefore = format.firstFailure().has_value();
  base::Status rendered;
  {
    RenderCall call(ctx, rows, mode, out, format, trackers);
    rendered = call.renderAll();
    call.finish();
  }
  // Closing drains what is left of the reply. After a failed read its error
  // would only repeat the cause, so it counts when nothing failed before. A
  // reply too large to keep is not drained, which could take as long as the
  // case may run: the connection is given up instead.
  base::Status closed;
  if (!rendered && rendered.error().find<OverBudget>() != nullptr) {
    base::Context abandon = ctx.withCancel();
    abandon.cancel();
    (void)rows.close(abandon);
  } else {
    closed = rows.close(ctx);
  }
  if (!rendered) return rendered;
  if (!closed) return closed;
  if (!rewriteFailedBefore && format.firstFailure()) return *format.firstFailure();
  return base::ok();
}

void appendTrackers(std::string& out, const mysql::TrackerValues& trackers,
                    bool variablesOnOneLine) {
  for (uint8_t type = 0; type < kTrackerNames.size(); ++type) {
    const std::vector<std::string>& list = trackers.values(type);
    if (list.empty()) continue;
    out += "-- Tracker : SESSION_TRACK_";
    out += kTrackerNames[type];
    out += '\n';
    const bool pairs = variablesOnOneLine && type == mysql::kTrackSystemVariables;
    for (size_t i = 0; i < list.size(); ++i) {
      out += "-- ";
      out += list[i];
      if (pairs && i + 1 < list.size()) {
        out += ": ";
        out += list[++i];
      }
      out += '\n';
    }
    out += '\n';
  }
}

void appendFooter(std::string& out, FooterSwitches switches, uint64_t affectedRows,
                  std::string_view info, const mysql::TrackerValues& trackers) {
  if (switches.info) {
    fmt::format_to(std::back_inserter(out), "affected rows: {}\n", affectedRows);
    // Text made of zero bytes alone still gets its (empty) line.
    if (!info.empty()) {
      while (!info.empty() && info.back() == '\0') info.remove_suffix(1);
      out += "info: ";
      out += info;
      out += '\n';
    }
  }
  if (switches.track) appendTrackers(out, trackers, switches.variablesOnOneLine);
}

void appendMetadata(std::string& out, std::span<const mysql::ColumnInfo> columns,
                    std::span<const uint64_t> maxLengths, const TextRewrite& rewrite) {
  out +=
      "Catalog\tDatabase\tTable\tTable_alias\tColumn\tColumn_alias\tType\tLength\tMax "
      "length\tIs_null\tFlags\tDecimals\tCharsetnr\n";
  for (size_t i = 0; i < columns.size(); ++i) {
    const mysql::ColumnInfo& c = columns[i];
    int flags = c.flags;
    if (mysql::numericType(c.type)) flags |= mysql::kNumFlag;
    uint64_t maxLength = i < maxLengths.size() ? maxLengths[i] : 0;
    // MariaDB's extended type information follows the type number:
    // "255 (type=point)", "252 (format=json)".
    std::string type = std::to_string(c.type);
    if (!c.extendedTypeName.empty()) type += fmt::format(" (type={})", c.extendedTypeName);
    if (!c.extendedFormat.empty()) type += fmt::format(" (format={})", c.extendedFormat);
    std::string line =
        fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", c.catalog, c.schema,
                    c.orgTable, c.table, c.orgName, c.name, type, c.length, maxLength,
                    (c.flags & mysql::kNotNullFlag) ? "N" : "Y", flags, c.decimals, c.charset);
    out += rewrite ? rewrite(line) : line;
    out += '\n';
  }
}

int cellWidth(std::string_view text) {
  int cells = 0;
  while (!text.empty()) {
    if (static_cast<unsigned char>(text.front()) < 0x80) {
      ++cells;
      text.remove_prefix(1);
      continue;
    }
    const auto [cp, length] = base::decodeRune(text, 0);
    if (cp < 0) {
      text.remove_prefix(1);  // not the start of a valid sequence: no cell
      continue;
    }
    if (cp < 0x1100) {
      cells += 1;
    } else if (wide(char32_t(cp))) {
      cells += 2;
    } else if (cp < 0x10000) {
      cells += 1;
    }  // four-byte sequences take no cell
    text.remove_prefix(length);
  }
  return cells;
}

ScoreColumns namedScoreColumns(std::span<const std::string> names) {
  ScoreColumns columns;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == "_score" || names[i] == "_keyword_score" || names[i] == "_semantic_score")
      columns.push_back(static_cast<int>(i));
  }
  return columns;
}

void appendHeadings(std::string& line, std::span<const std::string> names,
                    const ResultFormat& format) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) line += '\t';
    appendRewritten(line, names[i], format);
  }
  line += '\n';
}

void appendPlainRow(std::string& line, std::span<const std::string> names,
                    std::span<const std::string_view> cells, const ResultFormat& format) {
  const bool vertical = format.display.vertical;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (vertical) {
      if (i > 0) line += '\n';
      if (i < names.size()) line += names[i];
      line += '\t';
    } else if (i > 0) {
      line += '\t';
    }
    appendRewritten(line, columnReplaced(cells[i], i, format), format);
  }
}

}  // namespace vantrel::casescript
