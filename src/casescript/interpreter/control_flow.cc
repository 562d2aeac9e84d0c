// `if` and `while`: blocks whose body is read from a saved reader position.
#include <utility>

#include "base/text.h"
#include "casescript/interpreter/interpreter.h"
#include "casescript/interpreter/variables.h"
#include "casescript/script/script_errors.h"

namespace vantrel::casescript {
namespace {

bool isIf(std::string_view keyword) {
  return keyword.size() == 2 && (keyword[0] == 'i' || keyword[0] == 'I') &&
         (keyword[1] == 'f' || keyword[1] == 'F');
}

}  // namespace

base::Status Interpreter::control(const base::Context& ctx, std::string_view name, int depth,
                                  Reader& r, std::string_view header, bool executing) {
  std::optional<ControlHeader> h = matchHeader(header);
  if (!h) return scriptErrorf("expected opening brace after {}", header);
  if (!h->brace) {
    ReadResult read = next(r, delimiter);
    if (!read || !read->has_value() || !(*read)->lineForm || (*read)->text.view() != "{")
      return scriptErrorf("expected opening brace after {}", header);
  }
  if (blockDepth_ >= kMaxBlockDepth)
    return scriptErrorf("blocks nested too deeply (more than {} levels)", kMaxBlockDepth);
  ++blockDepth_;
  struct Leave {
    int& depth;
    ~Leave() { --depth; }
  } leaveBlock{blockDepth_};

  // The reader now stands just after the "{"; every pass of a loop re-reads
  // the body from here. A final pass with a false condition only reads the
  // body to find its end.
  const Reader bodyStart = r;
  for (;;) {
    bool holds = false;
    if (executing) {
      VT_ASSIGN(holds, condition(*this, ctx, h->condition));
      if (overBudget_) return *std::exchange(overBudget_, std::nullopt);
    }
    r = bodyStart;
    VT_TRY(block(ctx, name, depth, r, true, holds));
    if (!holds || isIf(h->keyword)) return base::ok();
  }
}

}  // namespace vantrel::casescript
