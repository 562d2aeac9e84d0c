// What the case-file commands (write_file, cat_file, hex_file, remove_file,
// require, fixture_dir, temp_dir and list_files; handlers in commands.h)
// share with the rest of the interpreter: the listing behind list_files and
// the required-query check behind `require`.
//
// Every path goes through the case's sandbox (case_sandbox.h): reads find the
// case's own copies and mapped directories, writes land inside the case
// directory only. cat_file, hex_file and remove_file compare their outcome
// with the expected errors themselves: "error 0" expects success and "error
// 1" failure; without expected errors a failure ends the case only while
// abort-on-error is on. All of them are wired with ErrorCheck::kNever.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "casescript/files/case_sandbox.h"
#include "casescript/results/output_writer.h"

namespace vantrel::casescript {

struct Interpreter;
struct CommandCall;
struct StatementRun;

// What list_files writes about each listed file.
enum class ListMode { kNames, kContents, kSortedContents, kMd5 };

// Lists `path` (expanded, as the script wrote it) through `files` into
// `out`: one file when it names a file, a directory's entries in name order
// when it names a directory, or the entries of its parent that match its
// last element as a shell pattern ("*", "?", "[a-z]", "[^x]", "\" quoting).
// Errors: the stat error of the target (other than its absence), a malformed
// pattern ("syntax error in pattern %q"), the directory's read error, a
// listed file's read error, output write errors.
base::Status listFiles(const CaseSandbox& files, OutputWriter& out, std::string_view path,
                       ListMode mode);

// The entries of the directory `dir` (a real path) whose names match the
// shell pattern `pattern`, as paths below `dir`, in byte order of their
// names. Errors: a malformed pattern ("syntax error in pattern %q"), the
// directory's open and read errors.
base::Result<std::vector<std::string>> matchingEntries(const std::string& dir,
                                                       std::string_view pattern);

// Script error "%s pattern %q must match names, not paths" (the command, the
// pattern) unless `pattern` is a non-empty name pattern without "/": a
// wildcard argument picks entries of one directory, never paths.
base::Status checkNamePattern(std::string_view command, std::string_view pattern);

// Writes the names of `listed` (paths, as matchingEntries gives them) in
// order to `out`, each followed by what `mode` asks for.
base::Status writeListing(OutputWriter& out, const std::vector<std::string>& listed, ListMode mode);

// Where a command that removes or changes the existing file the script
// names `name` finds it: a file the server wrote directly into the case
// directory where it is, else the sandbox's writable copy (see
// CaseSandbox::writable; a fixture is never reached).
base::Result<std::string> removableTarget(CaseSandbox& files, std::string_view name);

// The expected-error rule that file commands share: with expected errors,
// "error 0" accepts success and "error 1" failure, anything else fails with
// "%s %q: expected error %s, got %d (%v)" (the command, `name`, the list, 1
// or 0, the operation's error or "<nil>"); without, a failed `outcome` ends
// the case only while abort-on-error is on.
base::Status fileOutcome(const Interpreter& in, const CommandCall& call, std::string_view name,
                         const base::Status& outcome);

// The required query: called by the statement path instead of running
// `statement` while `in.files.require` is set. Clears it, reads the required
// file, runs the statement through `in.sql` (as `run` says) with the output captured in
// memory (and no score recording), and compares the capture with the file.
// Errors: the file's read error; a SkipError "require %s: %v" when the
// statement failed with a server error other than 2006 and 2013, "require
// %s: query output differs" when the output differs; any other error of the
// statement unchanged.
base::Status requiredQuery(Interpreter& in, const base::Context& ctx, std::string_view statement,
                           const StatementRun& run);

}  // namespace vantrel::casescript
