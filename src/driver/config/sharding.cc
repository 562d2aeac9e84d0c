#include "driver/config/sharding.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include "base/text.h"
#include "base/unique_fd.h"

namespace vantrel::driver {
namespace {

// A non-negative decimal number in `text`; nullopt for anything else.
std::optional<int64_t> parseIndex(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

base::Error badShard(std::string_view text) {
  return base::errorf("invalid --shard {}: expected I/N with 0 <= I < N", base::quote(text));
}

// The value of the environment variable `name`; nullopt when unset or empty
// (an empty value is how CI templates leave a variable out).
std::optional<std::string> envValue(const EnvLookup& env, const char* name) {
  const char* v = env(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

base::Result<int64_t> envNumber(const EnvLookup& env, const char* name, std::string_view expected) {
  const std::string text = *envValue(env, name);
  auto n = parseIndex(text);
  if (!n) return base::errorf("invalid {} {}: expected {}", name, base::quote(text), expected);
  return *n;
}

// A CI engine's pair of variables that name a job's part of a parallel run.
// GitLab counts its jobs from 1, the others from 0.
struct EnvShardSource {
  const char* countVariable;
  const char* indexVariable;
  int64_t firstIndex;
};

// In this order: Bazel first, since it also asks for TEST_SHARD_STATUS_FILE
// and so knows that the runner shards; then the engines that merely start
// copies of a job.
constexpr EnvShardSource kEnvShardSources[] = {
    {"TEST_TOTAL_SHARDS", "TEST_SHARD_INDEX", 0},
    {"CI_NODE_TOTAL", "CI_NODE_INDEX", 1},
    {"BUILDKITE_PARALLEL_JOB_COUNT", "BUILDKITE_PARALLEL_JOB", 0},
    {"CIRCLE_NODE_TOTAL", "CIRCLE_NODE_INDEX", 0},
};

// The shard that `source`'s variables name, its count variable being set.
// A count of 1 without an index is no shard: GitLab sets CI_NODE_TOTAL=1 on
// every job that is not parallel.
base::Result<std::optional<Shard>> shardFromEnv(const EnvShardSource& source,
                                                const EnvLookup& env) {
  VT_ASSIGN(int64_t count, envNumber(env, source.countVariable, "a count of at least 1"));
  if (count < 1) {
    return base::errorf("invalid {} {}: expected a count of at least 1", source.countVariable,
                        base::quote(std::to_string(count)));
  }
  const bool hasIndex = envValue(env, source.indexVariable).has_value();
  if (!hasIndex && count == 1) return std::optional<Shard>();
  const int64_t first = source.firstIndex;
  const std::string expected = fmt::format("an index from {} to {}", first, first + count - 1);
  if (!hasIndex)
    return base::errorf("invalid {} \"\": expected {}", source.indexVariable, expected);
  VT_ASSIGN(int64_t index, envNumber(env, source.indexVariable, expected));
  if (index < first || index - first >= count) {
    return base::errorf("invalid {} {}: expected {}", source.indexVariable,
                        base::quote(std::to_string(index)), expected);
  }
  return std::optional<Shard>(Shard{index - first, count});
}

}  // namespace

uint64_t fnv1a64(std::string_view text) {
  uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

int64_t shardOf(std::string_view name, int64_t count) {
  return int64_t(fnv1a64(name) % uint64_t(count));
}

std::vector<SelectedCase> casesOfShard(const std::vector<SelectedCase>& cases, Shard shard) {
  std::vector<SelectedCase> mine;
  for (const SelectedCase& c : cases)
    if (shardOf(c.name, shard.count) == shard.index) mine.push_back(c);
  return mine;
}

base::Result<Shard> parseShard(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return badShard(text);
  auto index = parseIndex(text.substr(0, slash));
  auto count = parseIndex(text.substr(slash + 1));
  if (!index || !count || *count < 1 || *index >= *count) return badShard(text);
  return Shard{*index, *count};
}

base::Result<std::optional<Shard>> resolveShard(const ShardRequest& request, const EnvLookup& env) {
  if (request.shard && request.shards)
    return base::Error("--shard and --shards exclude each other");
  if (request.shard) {
    VT_ASSIGN(Shard s, parseShard(*request.shard));
    return std::optional<Shard>(s);
  }
  if (request.shards) {
    const int64_t count = *request.shards;
    if (count < 1)
      return base::errorf("invalid --shards {}: expected a count of at least 1", count);
    if (!envValue(env, "JOB_COMPLETION_INDEX"))
      return base::Error("--shards needs the shard index in JOB_COMPLETION_INDEX");
    const std::string expected = fmt::format("an index from 0 to {}", count - 1);
    VT_ASSIGN(int64_t index, envNumber(env, "JOB_COMPLETION_INDEX", expected));
    if (index >= count) {
      return base::errorf("invalid JOB_COMPLETION_INDEX {}: expected {}",
                          base::quote(std::to_string(index)), expected);
    }
    return std::optional<Shard>(Shard{index, count});
  }
  for (const EnvShardSource& source : kEnvShardSources) {
    if (!envValue(env, source.countVariable)) continue;
    VT_ASSIGN(std::optional<Shard> shard, shardFromEnv(source, env));
    return shard;
  }
  return std::optional<Shard>();
}

base::Status touchShardStatusFile(const EnvLookup& env) {
  auto path = envValue(env, "TEST_SHARD_STATUS_FILE");
  if (!path) return base::ok();
  base::UniqueFd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return base::systemError("touch " + *path, errno);
  return base::ok();
}

}  // namespace vantrel::driver
