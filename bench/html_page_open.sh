#!/usr/bin/env bash
# How long a headless Chromium takes to open the HTML run page of 1,000 and
# of 10,000 cases (rendered by html_report_bench), next to an empty page in
# the same run: the difference is the page's own cost. Prints the size of
# each page and the best of --rounds openings (--dump-dom, which returns
# once the page's script has run).
#
# Usage: bench/html_page_open.sh [--build DIR] [--rounds N]
set -euo pipefail
build=build/gcc
rounds=3
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --help) sed -n '2,8p' "$0"; exit 0 ;;
    *) echo "html_page_open.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
chromium=$(command -v chromium || command -v chromium-browser || true)
[[ -n "$chromium" ]] || { echo "html_page_open.sh: chromium is not installed" >&2; exit 2; }
echo "cores: $(nproc) load: $(cut -d' ' -f1-3 /proc/loadavg)"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
VANTREL_HTML_BENCH_PAGE=$dir "$build/bin/html_report_bench" --benchmark_min_time=0.01 \
  --benchmark_filter=BM_HtmlPage >/dev/null
printf '<!DOCTYPE html><html><body><script>document.documentElement.setAttribute("data-script","ok")</script></body></html>\n' \
  > "$dir/html-empty.html"
open_ms() {
  local best=""
  for ((i = 0; i < rounds; i++)); do
    local profile start end
    profile=$(mktemp -d "$dir/profile.XXXXXX")
    start=$(date +%s%N)
    "$chromium" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
      --disable-background-networking --disable-component-update --disable-sync \
      --user-data-dir="$profile" --dump-dom "file://$1" 2>/dev/null | grep -q 'data-script="ok"'
    end=$(date +%s%N)
    local ms=$(((end - start) / 1000000))
    [[ -z "$best" || $ms -lt $best ]] && best=$ms
  done
  echo "$best"
}
base=$(open_ms "$dir/html-empty.html")
echo "empty page: ${base} ms"
for n in 1000 10000; do
  page="$dir/html-$n.html"
  ms=$(open_ms "$page")
  echo "$n cases: $(($(stat -c %s "$page") / 1024)) KiB, opened in ${ms} ms (${base} ms for an empty page)"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
