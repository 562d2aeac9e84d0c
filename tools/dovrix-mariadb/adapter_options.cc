#include "adapter_options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "base/paths.h"
#include "base/text.h"

namespace dovrix_mariadb {

using vantrel::base::Error;
using vantrel::base::errorf;
using vantrel::base::quote;
using vantrel::base::Result;
using vantrel::base::Status;

namespace {

// Option names compare like MariaDB compares them: case and "-" versus "_" do not matter.
std::string normalName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The first character may not be "-", or the option would read as "---name".
bool safeName(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A byte size: digits with an optional K, M, G or T suffix.
bool byteSize(std::string_view s) {
  if (!s.empty() && std::string_view("kKmMgGtT").find(s.back()) != std::string_view::npos) {
    s.remove_suffix(1);
  }
  return allDigits(s);
}

// The options the adapter sets itself to place the instance; a parameter may
// not move them, or the server would leave its directory or its sockets.
constexpr std::array<std::string_view, 12> kReservedNames = {
    "datadir", "socket", "port",   "bind_address",  "plugin_dir",          "pid_file",
    "basedir", "user",   "tmpdir", "defaults_file", "defaults_extra_file", "getopt_prefix_matching",
};

// The setting an option name addresses: MariaDB reads "loose-", then "skip-",
// "enable-", "disable-" or "maximum-" in front of the name as modifiers, so
// "loose-skip-DataDir" still addresses datadir.
std::string settingName(std::string_view name) {
  std::string_view rest = name;
  auto dropPrefix = [&rest](std::string_view prefix) {
    if (rest.size() <= prefix.size()) return false;
    if (normalName(rest.substr(0, prefix.size())) != prefix) return false;
    rest.remove_prefix(prefix.size());
    return true;
  };
  dropPrefix("loose_");
  for (std::string_view prefix : {"skip_", "enable_", "disable_", "maximum_"}) {
    if (dropPrefix(prefix)) break;
  }
  return normalName(rest);
}

// Settings whose path the server only reads, or that only narrow where it
// may read and write (secure_file_priv: unset, the default, means anywhere,
// so the runner may point it at a file area around the instance). A server
// cannot write through them, so they may name files outside the instance:
// certificates and keys of a test authority, say.
bool mayNameOutsidePath(std::string_view setting) {
  static constexpr std::string_view kNames[] = {
      "secure_file_priv", "ssl_ca",  "ssl_capath",  "ssl_cert",
      "ssl_key",          "ssl_crl", "ssl_crlpath", "file_key_management_filename"};
  return std::find(std::begin(kNames), std::end(kNames), setting) != std::end(kNames);
}

// True when `value` names a path that leaves the instance directory: an
// absolute path outside it, or one that climbs out with "..". The server runs
// with the runner's rights, so an option such as log-bin=/elsewhere/x would
// otherwise let a case write anywhere.
bool leavesInstance(std::string_view value, const std::string& baseDir) {
  if (value.starts_with("/")) {
    const std::string clean = vantrel::base::cleanPath(value);
    return clean != baseDir && !clean.starts_with(baseDir + "/");
  }
  for (size_t at = value.find(".."); at != std::string_view::npos; at = value.find("..", at + 1)) {
    const bool startsElement = at == 0 || value[at - 1] == '/' || value[at - 1] == '=';
    const bool endsElement = at + 2 == value.size() || value[at + 2] == '/';
    if (startsElement && endsElement) return true;
  }
  return false;
}

// The port a mysql_port value names, or 0 when it names none.
int portNumber(std::string_view value) {
  if (!allDigits(value) || value.size() > 5) return 0;
  const int port = std::stoi(std::string(value));
  return port <= 65535 ? port : 0;
}

// Checks a dovrix parameter. The dovrix resource parameters have no MariaDB
// counterpart for a throw-away instance (MariaDB has no overall memory cap, and
// the data and log files are sized when the cached data directory is built),
// so they are checked and otherwise ignored.
Status checkDovrixParameter(std::string_view name, std::string_view value,
                            std::string_view parameter) {
  if (name == "mysql_port_mode") {
    if (value != "random") {
      return errorf("unsupported parameter {}: only mysql_port_mode=random is supported",
                    quote(parameter));
    }
  } else if (name == "mysql_port") {
    if (portNumber(value) == 0) {
      return errorf("invalid parameter {}: mysql_port must be a port number from 1 to 65535",
                    quote(parameter));
    }
  } else if (name == "data_mode") {
    if (value != "copy" && value != "keep") {
      return errorf("invalid parameter {}: data_mode must be copy or keep", quote(parameter));
    }
  } else if (name == "cpu_count") {
    if (!allDigits(value) || value.find_first_not_of('0') == std::string_view::npos) {
      return errorf("invalid parameter {}: cpu_count must be a positive integer", quote(parameter));
    }
  } else if (!byteSize(value)) {
    return errorf("invalid parameter {}: {} must be a size such as 512M or 2G", quote(parameter),
                  name);
  }
  return {};
}

// Loopback addresses only: the adapter hands the server a socket bound to
// 127.0.0.1, so another address would claim a reach the instance does not
// have (or, if the server bound it itself, expose it beyond the machine).
bool loopbackAddress(std::string_view value) {
  if (value == "localhost" || value == "::1" || value == "127.0.0.1") return true;
  if (!value.starts_with("127.")) return false;
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// A TZ value: a zone name or POSIX rule ("GMT-3", "Europe/Moscow",
// "EST5EDT,M3.2.0,M11.1.0"), never a path of its own (":/file").
bool timeZoneValue(std::string_view value) {
  if (value.empty() || value.front() == ':' || value.front() == '/') return false;
  if (value.find("..") != std::string_view::npos) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("+-_/,.:").find(c) != std::string_view::npos;
  });
}

// The directory a character_sets_dir value names: absolute, or relative to
// the instance directory. The server only reads the character-set
// definitions there, so it may lie anywhere (a suite's own definitions in
// the test root); it must be a directory the server can read, or the server
// would start without the sets a case asks for.
Result<std::string> characterSetsDir(std::string_view value, std::string_view parameter,
                                     const std::string& baseDir) {
  if (value.empty()) return errorf("parameter {} needs a directory", quote(parameter));
  const std::string path =
      value.starts_with("/")
          ? vantrel::base::cleanPath(value)
          : vantrel::base::cleanPath(vantrel::base::joinPath(baseDir, std::string(value)));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return errorf("parameter {}: {} is not a directory", quote(parameter), quote(path));
  }
  if (::access(path.c_str(), R_OK | X_OK) != 0) {
    return errorf("parameter {}: {} is not readable", quote(parameter), quote(path));
  }
  // The server reads the character-set index as <dir>/Index.xml.
  return path + "/";
}

// Takes the placing options the adapter can honour: true when `parameter`
// was one of them (and is not to be passed on).
Result<bool> takePlacingOption(std::string_view name, std::string_view value,
                               std::string_view parameter, const std::string& fileArea,
                               AdapterOptions& options) {
  const std::string normal = normalName(name);
  if (normal == "timezone") {
    if (!timeZoneValue(value)) {
      return errorf("parameter {} needs a time zone name such as GMT-3 or Europe/Moscow",
                    quote(parameter));
    }
    options.timeZone = std::string(value);
    return true;
  }
  const std::string setting = settingName(name);
  if (setting == "bind_address" && normal.ends_with("bind_address")) {
    if (!loopbackAddress(value)) {
      return errorf(
          "parameter {}: only a loopback address may be given; the instance listens on "
          "127.0.0.1",
          quote(parameter));
    }
    return true;
  }
  if (setting == "character_sets_dir" && normal.ends_with("character_sets_dir")) {
    VT_ASSIGN(const std::string dir, characterSetsDir(value, parameter, options.baseDir));
    options.serverOptions.push_back("--character-sets-dir=" + dir);
    return true;
  }
  if (setting == "tmpdir" && normal.ends_with("tmpdir") && !value.empty()) {
    const std::string path =
        value.starts_with("/")
            ? vantrel::base::cleanPath(value)
            : vantrel::base::cleanPath(vantrel::base::joinPath(options.baseDir, value));
    if (leavesInstance(path, options.baseDir) &&
        (fileArea.empty() || leavesInstance(path, fileArea))) {
      return errorf("parameter {} names a path outside the instance directory {}", quote(parameter),
                    options.baseDir);
    }
    options.tmpDir = path;
    return true;
  }
  return false;
}

bool isDovrixParameter(std::string_view name) {
  return name == "mysql_port_mode" || name == "mysql_port" || name == "data_mode" ||
         name == "cpu_count" || name == "memory_budget" || name == "datafile_size" ||
         name == "log_disk_size";
}

// The directory the server's last secure_file_priv setting names (the one
// it takes), cleaned; empty when none names an absolute directory. The
// server may write files there anyway, so other settings may too: a runner
// that gives its instance a file area around the instance directory lets
// logs and scratch files of the cases land in it.
std::string serverFileArea(const std::vector<std::string>& args) {
  std::string area;
  for (size_t i = 5; i < args.size(); i += 2) {
    const std::string& parameter = args[i];
    const size_t eq = parameter.find('=');
    if (eq == std::string::npos) continue;
    if (settingName(std::string_view(parameter).substr(0, eq)) != "secure_file_priv") continue;
    const std::string_view value = std::string_view(parameter).substr(eq + 1);
    area = value.starts_with("/") ? vantrel::base::cleanPath(value) : std::string();
  }
  return area == "/" ? std::string() : area;
}

}  // namespace

const char* usageText() {
  return "usage: dovrix-mariadb --embedded --nodaemon --base-dir DIR [--parameter name=value]...";
}

Result<AdapterOptions> parseCommandLine(const std::vector<std::string>& args) {
  constexpr std::array<std::string_view, 3> kFixed = {"--embedded", "--nodaemon", "--base-dir"};
  for (size_t i = 0; i < kFixed.size(); ++i) {
    if (i >= args.size()) return errorf("missing argument {}", kFixed[i]);
    if (args[i] != kFixed[i]) {
      return errorf("unexpected argument {}, expected {}", quote(args[i]), kFixed[i]);
    }
  }
  if (args.size() < 4 || args[3].empty()) return errorf("missing directory after --base-dir");

  AdapterOptions options;
  VT_ASSIGN(options.baseDir, vantrel::base::absPath(args[3]));
  const std::string fileArea = serverFileArea(args);

  for (size_t i = 4; i < args.size(); i += 2) {
    if (args[i] != "--parameter") {
      return errorf("unexpected argument {}, expected --parameter", quote(args[i]));
    }
    if (i + 1 >= args.size()) return errorf("missing name=value after --parameter");
    const std::string& parameter = args[i + 1];
    const size_t eq = parameter.find('=');
    const std::string_view name = std::string_view(parameter).substr(0, eq);
    if (!safeName(name)) {
      return errorf(
          "invalid parameter {}, expected name=value or name with a name of letters, digits, "
          "\"_\", \"-\" and \".\"",
          quote(parameter));
    }
    const std::string_view value =
        eq == std::string::npos ? std::string_view() : std::string_view(parameter).substr(eq + 1);
    const std::string normal = normalName(name);
    if (isDovrixParameter(normal)) {
      if (eq == std::string::npos) return errorf("parameter {} needs a value", quote(parameter));
      VT_TRY(checkDovrixParameter(normal, value, parameter));
      if (normal == "mysql_port") options.port = portNumber(value);
      if (normal == "data_mode") options.keepData = value == "keep";
      continue;
    }
    VT_ASSIGN(const bool placing, takePlacingOption(name, value, parameter, fileArea, options));
    if (placing) continue;
    const std::string setting = settingName(name);
    if (std::find(kReservedNames.begin(), kReservedNames.end(), setting) != kReservedNames.end()) {
      return errorf("parameter {} is set by the adapter and cannot be changed", quote(parameter));
    }
    if (!mayNameOutsidePath(setting) && leavesInstance(value, options.baseDir) &&
        (fileArea.empty() || leavesInstance(value, fileArea))) {
      return errorf("parameter {} names a path outside the instance directory {}", quote(parameter),
                    options.baseDir);
    }
    options.serverOptions.push_back("--" + parameter);
  }
  return options;
}

}  // namespace dovrix_mariadb
