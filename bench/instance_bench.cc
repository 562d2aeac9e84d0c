// Instance start-up latency and query round-trip time.
//
// BM_StartToReady times OpenWithParameters until the server answers a ping
// (each iteration a new instance in a new directory), then closes it outside
// the timed part.
//
// The round-trip benchmarks share one instance and compare our client with
// the stock `mariadb` command-line client doing the same work:
//  - BM_SelectOne_OurClient / BM_SelectOne_MariadbSession: one connection,
//    one "SELECT 1" per iteration, time from sending it to having its row.
//    The CLI session gets the statement on its standard input and is timed
//    until the row's line arrives on its output (--unbuffered flushes after
//    every statement), so both measure one protocol round trip plus the
//    client's own work on it.
//  - BM_ConnectSelectOne_OurClient / BM_ConnectSelectOne_MariadbProcess: a new
//    connection per query (connect, authenticate, SELECT 1, close); for the
//    CLI that is one `mariadb -e 'SELECT 1'` process, which adds its process
//    start-up to the same protocol work.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "instance/instance.h"
#include "mysql/connection.h"

extern char** environ;

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

std::string makeTempDir() {
  std::string pattern = (fs::temp_directory_path() / "vantrel-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

// One instance for the round-trip benchmarks, stopped at program exit.
struct SharedInstance {
  SharedInstance() : dir(makeTempDir()) {
    auto opened =
        instance::openWithParameters(base::Context::background(), VANTREL_DOVRIX, dir, {});
    if (opened) {
      inst = std::move(*opened);
    } else {
      error = opened.error().text();
    }
  }
  ~SharedInstance() {
    if (inst) (void)inst->close();
    inst.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string dir;
  std::unique_ptr<instance::Instance> inst;
  std::string error;
};

SharedInstance& shared() {
  static SharedInstance s;
  return s;
}

bool selectOne(const base::Context& ctx, mysql::Connection& conn) {
  auto rows = conn.query(ctx, "SELECT 1");
  if (!rows) return false;
  std::vector<std::optional<std::string>> row;
  auto more = (*rows)->next(ctx, &row);
  bool good = more && *more && row.size() == 1 && row[0] == "1";
  return (*rows)->close(ctx) && good;
}

void BM_StartToReady(benchmark::State& state) {
  for (auto _ : state) {
    std::string dir = makeTempDir();
    auto start = std::chrono::steady_clock::now();
    auto opened =
        instance::openWithParameters(base::Context::background(), VANTREL_DOVRIX, dir, {});
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (!opened) {
      state.SkipWithError(opened.error().text().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    (void)(*opened)->close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}
BENCHMARK(BM_StartToReady)
    ->UseManualTime()
    ->Iterations(5)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

void BM_SelectOne_OurClient(benchmark::State& state) {
  SharedInstance& s = shared();
  if (!s.inst) return state.SkipWithError(s.error.c_str());
  base::Context ctx = base::Context::background();
  auto conn = mysql::Connection::connect(ctx, s.inst->options());
  if (!conn) return state.SkipWithError(conn.error().text().c_str());
  for (auto _ : state) {
    if (!selectOne(ctx, **conn)) return state.SkipWithError("SELECT 1 failed");
  }
  (void)(*conn)->close();
}
BENCHMARK(BM_SelectOne_OurClient)->Unit(benchmark::kMicrosecond);

void BM_ConnectSelectOne_OurClient(benchmark::State& state) {
  SharedInstance& s = shared();
  if (!s.inst) return state.SkipWithError(s.error.c_str());
  base::Context ctx = base::Context::background();
  for (auto _ : state) {
    auto conn = mysql::Connection::connect(ctx, s.inst->options());
    if (!conn) return state.SkipWithError(conn.error().text().c_str());
    if (!selectOne(ctx, **conn)) return state.SkipWithError("SELECT 1 failed");
    (void)(*conn)->close();
  }
}
BENCHMARK(BM_ConnectSelectOne_OurClient)->Unit(benchmark::kMicrosecond);

// A `mariadb` client process with pipes on its standard input and output.
class CliProcess {
 public:
  explicit CliProcess(std::vector<std::string> args, bool withInput) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if ((withInput && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (withInput) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    args.insert(args.begin(), "mariadb");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "mariadb", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (withInput) {
      ::close(in[0]);
      input_ = in[1];
    }
    ::close(out[1]);
    output_ = out[0];
  }
  ~CliProcess() {
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0) wait();
  }
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  bool started() const { return pid_ > 0; }
  bool send(const std::string& text) {
    return ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // Reads until a line feed; returns the line without it, or nullopt at end.
  std::optional<std::string> readLine() {
    std::string line;
    char c;
    for (;;) {
      ssize_t n = ::read(output_, &c, 1);
      if (n <= 0) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
  }
  int wait() {
    if (input_ >= 0) {
      ::close(input_);
      input_ = -1;
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

void BM_SelectOne_MariadbSession(benchmark::State& state) {
  SharedInstance& s = shared();
  if (!s.inst) return state.SkipWithError(s.error.c_str());
  CliProcess cli({"-S", s.inst->options().address, "-uroot", "-N", "-B", "--unbuffered"}, true);
  if (!cli.started()) return state.SkipWithError("cannot start mariadb");
  // The first statement also waits for the client's connection.
  if (!cli.send("SELECT 1;\n") || cli.readLine() != "1") {
    return state.SkipWithError("mariadb session failed");
  }
  for (auto _ : state) {
    if (!cli.send("SELECT 1;\n") || cli.readLine() != "1") {
      return state.SkipWithError("mariadb session failed");
    }
  }
}
BENCHMARK(BM_SelectOne_MariadbSession)->Unit(benchmark::kMicrosecond);

void BM_ConnectSelectOne_MariadbProcess(benchmark::State& state) {
  SharedInstance& s = shared();
  if (!s.inst) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) {
    CliProcess cli({"-S", s.inst->options().address, "-uroot", "-N", "-B", "-e", "SELECT 1"},
                   false);
    if (!cli.started() || cli.readLine() != "1" || cli.wait() != 0) {
      return state.SkipWithError("mariadb -e failed");
    }
  }
}
BENCHMARK(BM_ConnectSelectOne_MariadbProcess)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
