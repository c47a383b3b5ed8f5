// Whole-file input and output of the build-up result store (POSIX).
//
// Saving replaces a regular file atomically where the replacement can be
// made exactly like the old file: a private anonymous temporary file in the
// same directory takes the old file's owner, group and mode before its first
// byte, receives the content, is flushed, and is renamed over the old name,
// so that a reader sees the old content or the new one and nobody ever sees
// the content under wider permissions. Everything else is written in place
// as a plain "create or truncate" write would, letting the kernel resolve
// the path and apply its protections (new content shorter than the old is
// padded with spaces to the old length before the file is cut, so that a
// crash at any step leaves a file that loads):
//   - symbolic links whose final target cannot be replaced as above (the
//     kernel resolves a link; its target, once found through /proc and
//     checked to be the same file under that name, is replaced in its own
//     directory when it can be; a link that the kernel's protected_symlinks
//     rule would refuse to follow is refused here too);
//   - devices, pipes and sockets;
//   - files the replacement could not reproduce: another owner or a group
//     the caller cannot give, mode bits that would be lost, further hard
//     links, extended attributes (ACLs and the like);
//   - files in a directory where no replacement can be made (read-only
//     directory, another user's file in a sticky directory, a name that
//     leaves no room for the temporary one).
// A regular file written in place first has the space for the new content
// reserved, so that a full disk (ENOSPC) is reported before anything is
// written. The atomic path reports it with the old file untouched as well.
//
// A blocking open, read or write interrupted by a signal asks the host's
// interrupt check (cancel.hpp): the call then ends with Interrupted, or is
// resumed when the check lets it go on.
#pragma once

#include <string>
#include <string_view>

namespace korvane::store {

// Error number returned for a path that holds a NUL byte.
inline constexpr int kNulInPath = -1;

// Writes `data` as the whole content of the file at `path`. Returns 0, or
// the error number of the first failure (kNulInPath for a NUL in the path).
// On failure an atomically replaced file is untouched and no temporary file
// is left behind. May throw Interrupted and std::bad_alloc.
int write_file(const std::string& path, std::string_view data);

// Reads the whole file at `path` into `out`. Returns 0 or an error number as
// write_file does. May throw Interrupted and std::bad_alloc.
int read_file(const std::string& path, std::string& out);

}  // namespace korvane::store
