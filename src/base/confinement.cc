#include "base/confinement.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/error.h"

// Debian's kernel headers may be older than the running kernel; the access
// rights added later have fixed values.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_CREATE_RULESET_VERSION
#define LANDLOCK_CREATE_RULESET_VERSION (1U << 0)
#endif

namespace vantrel::base {
namespace {

// The ruleset attribute as every Landlock ABI accepts it: later ABIs append
// fields (network rights, scopes), which a shorter size leaves unhandled.
struct RulesetAttr {
  uint64_t handledAccessFs;
};

// The first ABI's rights: execute, write, read, read directory, remove
// directory and file, make each kind of node.
constexpr uint64_t kAbi1Rights = (1ULL << 13) - 1;

// The rights that apply to a file that is not a directory.
constexpr uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                 LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                                 LANDLOCK_ACCESS_FS_IOCTL_DEV;

constexpr uint64_t kReadRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE |
                                 LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_IOCTL_DEV;

// Device nodes are never made: a node of a disk would bypass every rule.
constexpr uint64_t kNeverGranted = LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_BLOCK;

constexpr uint64_t kWriteFileRights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      LANDLOCK_ACCESS_FS_TRUNCATE | LANDLOCK_ACCESS_FS_IOCTL_DEV;

// Every right the kernel at `abi` knows; the ruleset handles (denies unless
// a rule grants) all of them. REFER (moving a file between directories)
// came with ABI 2, TRUNCATE with 3, IOCTL_DEV with 5.
uint64_t handledRights(int abi) {
  uint64_t rights = kAbi1Rights;
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return rights;
}

long createRuleset(const RulesetAttr* attr, size_t size, uint32_t flags) {
  return ::syscall(SYS_landlock_create_ruleset, attr, size, flags);
}

// Grants `rights` (within what the ruleset handles and what applies to the
// kind of file) below `path`. A missing path is skipped.
Status addPathRule(int ruleset, const std::string& path, uint64_t rights, uint64_t handled) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return ok();
    return systemError("landlock rule " + path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return systemError("landlock rule " + path, errno);
  rights &= handled;
  if (!S_ISDIR(st.st_mode)) rights &= kFileRights;
  if (rights == 0) return ok();
  struct landlock_path_beneath_attr rule {};
  rule.allowed_access = rights;
  rule.parent_fd = fd.get();
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
    return systemError("landlock rule " + path, errno);
  return ok();
}

}  // namespace

int landlockAbi() {
  if (const char* forced = std::getenv("VANTREL_LANDLOCK");
      forced != nullptr && std::strcmp(forced, "off") == 0)
    return 0;
  const long abi = createRuleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

ConfinementRules systemRules() {
  ConfinementRules rules;
  rules.readable = {"/usr",    "/bin", "/sbin", "/lib", "/lib32", "/lib64",
                    "/libx32", "/etc", "/proc", "/sys", "/dev"};
  rules.writableFiles = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"};
  return rules;
}

Result<Confinement> Confinement::build(const ConfinementRules& rules) {
  Confinement c;
  const int abi = landlockAbi();
  if (abi == 0) return c;
  const uint64_t handled = handledRights(abi);
  const RulesetAttr attr{handled};
  const long fd = createRuleset(&attr, sizeof attr, 0);
  if (fd < 0) return systemError("landlock ruleset", errno);
  c.ruleset_.reset(static_cast<int>(fd));
  for (const std::string& path : rules.readable)
    VT_TRY(addPathRule(c.ruleset_.get(), path, kReadRights, handled));
  for (const std::string& path : rules.writable)
    VT_TRY(addPathRule(c.ruleset_.get(), path, handled & ~kNeverGranted, handled));
  for (const std::string& path : rules.writableFiles)
    VT_TRY(addPathRule(c.ruleset_.get(), path, kWriteFileRights, handled));
  c.abi_ = abi;
  return c;
}

int Confinement::enterInChild() const noexcept {
  if (!ruleset_) return 0;
  // Required of an unprivileged caller, and right for a privileged one: no
  // set-user-id program started later may shed the confinement's purpose.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, ruleset_.get(), 0) != 0) return errno;
  return 0;
}

}  // namespace vantrel::base
