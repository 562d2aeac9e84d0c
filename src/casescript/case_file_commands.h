// The case-file commands: write_file, cat_file, hex_file, remove_file,
// require, fixture_dir, temp_dir and list_files, and the required-query check
// behind `require`.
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
#include "casescript/case_sandbox.h"
#include "casescript/command_table.h"
#include "casescript/output_writer.h"

namespace vantrel::casescript {

struct Interpreter;

// write_file NAME [TERMINATOR]: creates the sandbox's writable copy of NAME
// (exclusively, mode 0644 inside the private case directory) holding the item's body. Errors:
// script errors "invalid %s arguments %q" and "%s requires a filename"; "read-only fixture %q"; the
// open, write and close errors of the file (an existing file included).
base::Status writeFileCommand(Interpreter& in, const CommandCall& call);

// cat_file NAME writes the file with CR LF turned into LF; hex_file NAME
// writes it as lower-case hex and a line end. A failed read goes to the
// expected-error rule; a failed output write is returned.
base::Status catFileCommand(Interpreter& in, const CommandCall& call);

// remove_file NAME removes the sandbox's writable copy of NAME; a file inside
// the case directory that the script names directly (one the server wrote
// there) is removed in place. A fixture is never touched. The removal's
// outcome goes to the expected-error rule; "read-only fixture %q" is
// returned directly.
base::Status removeFileCommand(Interpreter& in, const CommandCall& call);

// require NAME: the next SQL statement becomes the required query, whose
// output must equal the readable file NAME (see requiredQuery).
base::Status requireCommand(Interpreter& in, const CommandCall& call);

// fixture_dir LOGICAL DIRECTORY: reads below LOGICAL come from DIRECTORY,
// writes below it are refused. Errors: script errors "%s requires a
// directory", "fixture_dir requires a logical name and fixture directory";
// the stat error of the directory; "%q is not a directory".
base::Status fixtureDirCommand(Interpreter& in, const CommandCall& call);

// temp_dir NAME: maps NAME onto a new, empty, writable directory
// "dirs/NAME" inside the case directory (emptied if it exists). Errors:
// script errors "%s requires a directory", "temp_dir requires one logical
// name", "temp_dir requires a single directory name"; removal and creation
// errors.
base::Status tempDirCommand(Interpreter& in, const CommandCall& call);

// list_files PATH [contents|sorted_contents|md5]. Errors: script errors "%s
// requires a directory", "invalid list_files arguments"; those of listFiles.
base::Status listFilesCommand(Interpreter& in, const CommandCall& call);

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

// The required query: called by the statement path instead of running
// `statement` while `in.files.require` is set. Clears it, reads the required
// file, runs the statement through `in.sql` with the output captured in
// memory (and no score recording), and compares the capture with the file.
// Errors: the file's read error; a SkipError "require %s: %v" when the
// statement failed with a server error other than 2006 and 2013, "require
// %s: query output differs" when the output differs; any other error of the
// statement unchanged.
base::Status requiredQuery(Interpreter& in, const base::Context& ctx, std::string_view statement);

}  // namespace vantrel::casescript
