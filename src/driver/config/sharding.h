// Splitting a selection into disjoint shards, so that several machines (a CI
// matrix, Bazel's test sharding, a Kubernetes indexed Job) each run a part.
//
// A case belongs to shard fnv1a64(name) mod count. Assigning by a stable hash
// of the name, not by position, keeps every case in its shard when other
// cases are added or removed, and gives the same parts on every machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "driver/config/case_selection.h"
#include "driver/config/env_lookup.h"

namespace vantrel::driver {

struct Shard {
  int64_t index = 0;  // 0 .. count-1
  int64_t count = 1;

  bool operator==(const Shard&) const = default;
};

// 64-bit FNV-1a of `text`.
uint64_t fnv1a64(std::string_view text);

// The shard of the case `name` among `count` shards.
int64_t shardOf(std::string_view name, int64_t count);

// The cases of `cases` that belong to `shard`, in their order.
std::vector<SelectedCase> casesOfShard(const std::vector<SelectedCase>& cases, Shard shard);

// Reads "I/N" (0 <= I < N). Errors: "invalid --shard %q: expected I/N with
// 0 <= I < N".
base::Result<Shard> parseShard(std::string_view text);

// Where the shard of a run comes from, in this order: `--shard I/N`;
// `--shards N` with the index in JOB_COMPLETION_INDEX (a Kubernetes indexed
// Job); Bazel's TEST_TOTAL_SHARDS and TEST_SHARD_INDEX; GitLab's
// CI_NODE_TOTAL and CI_NODE_INDEX (counted from 1); Buildkite's
// BUILDKITE_PARALLEL_JOB_COUNT and BUILDKITE_PARALLEL_JOB; CircleCI's
// CIRCLE_NODE_TOTAL and CIRCLE_NODE_INDEX. The first source whose count is
// set decides. Without any of them, or with a count of 1 and no index, the
// run is not sharded (nullopt).
struct ShardRequest {
  std::optional<std::string> shard;  // the --shard value when given
  std::optional<int64_t> shards;     // the --shards value when given
};

// Errors: "--shard and --shards exclude each other"; parseShard's error;
// "invalid --shards %d: expected a count of at least 1"; "--shards needs the
// shard index in JOB_COMPLETION_INDEX"; "invalid %s %q: expected ..." for a
// variable that does not hold a number in range (or an index left out while
// its count is above 1).
base::Result<std::optional<Shard>> resolveShard(const ShardRequest& request, const EnvLookup& env);

// Creates Bazel's TEST_SHARD_STATUS_FILE, when that variable is set, to tell
// Bazel that this test runner shards. Errors: "touch <path>: <reason>".
base::Status touchShardStatusFile(const EnvLookup& env);

}  // namespace vantrel::driver
