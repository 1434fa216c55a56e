// Turning downloaded blobs into a build's files, and reusing installed files:
// a blob's partial file is decompressed (zstd) and hashed in one pass, checked
// against its size and SHA-256, and placed as every file that has that
// content; an installed file is linked or cloned, hashed and placed. A target only ever
// receives content that hashed to the expected value, and files are placed
// inside an install folder without following links planted in it. Blocking
// file work without state: the engine runs each call as one task of its
// blocking pool; calls on different blobs may run at once (their work files
// have different names).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/safe_fs.h"
#include "proto/error.h"
#include "proto/manifest.h"

namespace korvane {

// One file to produce from a blob: its full path and whether it is a program.
struct BlobTarget {
  std::filesystem::path path;
  bool exec = false;
};

// One blob of a download run: its id (the SHA-256 of the uncompressed content,
// 64 lowercase hex digits), its uncompressed size and the files that get it.
struct BlobFetch {
  std::string id;
  uint64_t size = 0;
  std::vector<BlobTarget> targets;
};

// Size of the one buffer each operation reads decompressed or file data into.
inline constexpr size_t kReadBufferSize = 262144;

// Decompresses `partial` (one or more zstd frames) into a new file at
// `temporary` (an old one is replaced) while hashing it, and flushes it to the
// disk unless `flush` is false. Every fault of the content (not zstd, cut short, longer or shorter
// than `size`, another digest) is CoreError::HashMismatch{blob_id}; file
// errors are CoreError::Io with their errno (a full disk stays a full disk).
// The temporary file stays behind on failure.
Status unpack_blob(const std::filesystem::path& partial, const std::filesystem::path& temporary,
                   std::string_view blob_id, uint64_t size, bool flush = true);

// Who makes placed files durable. `each_file` flushes every file before its
// rename and its folder after it: a placed file survives a power cut whole.
// `by_caller` flushes nothing: the caller flushes the whole tree once before
// it relies on the files (the install job, before staging is complete), and
// until then checks a file it finds by size and digest before trusting it,
// since after a power cut a rename may have reached the disk before the data
// (the file is then short or holds zeros).
enum class Durability { each_file, by_caller };

// Moves `from` onto `to`, replacing a file there, with mode 0755 for a program
// and 0644 otherwise. `to` must lie below `root`; the folders between them
// are created when missing and are never passed through a link (a link or a
// file in place of one is CoreError::Io), so a link planted in an install
// folder cannot steer the file elsewhere. The rename is flushed to the disk
// unless `sync` leaves that to the caller.
Status move_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                       bool exec, const std::filesystem::path& root,
                       Durability sync = Durability::each_file);

// The SHA-256 of a regular file's content (a link or anything else that is
// not a plain file is an error, never followed or waited on).
Result<std::string> file_sha256(const std::filesystem::path& path);

// The same for the file at `relative` below `root`, reached without passing
// through a link anywhere below `root` (a link on the way is an error too).
Result<std::string> file_sha256_beneath(const std::filesystem::path& root,
                                        const std::filesystem::path& relative);

// The same for the file at `relative` below the folder open at `folder`.
Result<std::string> file_sha256_at(int folder, const std::string& relative);

// The folders a download run places files in, each opened once for all of
// its blobs: the destination, below which every target lies and nothing is
// passed through a link, and the run's work folder. Owned by the run, read
// by its blobs on any thread.
struct PlacementFolders {
  std::filesystem::path root;  // the destination, as the targets' paths begin with it
  UniqueFd root_dir;
  std::filesystem::path work;
  UniqueFd work_dir;  // closed when the work folder was not there to open

  // Creates the destination where it is missing (it is trusted as given)
  // and opens it; opens the work folder, made first (as make_work_dir
  // makes it) when `make_work` is set.
  static Result<PlacementFolders> open(const std::filesystem::path& root, const std::filesystem::path& work,
                                       bool make_work);
};

// Unpacks the blob whose complete compressed bytes are in `partial` onto each
// of its targets (all below `root`), decompressing and checking it anew for
// every target, then deletes `partial`. Each target is written as a file
// without a name in its own folder and named once whole; where that cannot
// be done (see unpack.cc) it goes through <work>/<id>.tmp. On a failure the
// targets placed so far stay, no work file is left and `partial` stays.
Status unpack_to_targets(const std::filesystem::path& work, const std::filesystem::path& partial,
                         const BlobFetch& blob, const std::filesystem::path& root,
                         Durability sync = Durability::each_file);
Status unpack_to_targets(const PlacementFolders& folders, const std::filesystem::path& partial,
                         const BlobFetch& blob, Durability sync = Durability::each_file);

// The largest blob (in uncompressed bytes) that a transfer keeps in memory
// when it arrives whole, so that it is unpacked without a partial file: its
// content fits the read buffer with the one byte that shows a stream too
// long.
inline constexpr uint64_t kInMemoryBlobLimit = kReadBufferSize - 1;

// Unpacks a blob of at most kInMemoryBlobLimit bytes whose whole compressed
// stream is `packed` onto each of its targets, placed as unpack_to_targets
// places them. The content is decoded and checked once for all targets:
// bytes in memory cannot change between two of them, as a file could. Faults
// of the content are CoreError::HashMismatch{id}; on a failure the targets
// placed so far stay and no work file is left.
Status unpack_bytes_to_targets(const PlacementFolders& folders, std::span<const uint8_t> packed,
                               const BlobFetch& blob, Durability sync = Durability::each_file);

// Reuses the installed file `source` for `target` (below `root`): clones it to
// <work>/<sha256>.copy, checks the copy's SHA-256 and moves it into place.
// True when placed; false when the source is missing, unreadable or changed
// (the file must be downloaded then; the copy is deleted).
Result<bool> copy_verified(const std::filesystem::path& work, std::string_view sha256, bool exec,
                           const std::filesystem::path& source,
                           const std::filesystem::path& target, const std::filesystem::path& root,
                           Durability sync = Durability::each_file);

// The same for a file of the new build's manifest (its sha256 and exec).
Result<bool> copy_verified(const std::filesystem::path& work, const FileEntry& entry,
                           const std::filesystem::path& source,
                           const std::filesystem::path& target, const std::filesystem::path& root,
                           Durability sync = Durability::each_file);

// Reuses the installed file <old_version>/<from> for <staging>/<to> (both
// folders open, kept so by the caller for every file) by giving it a second
// name there instead of copying it: no data is written, and the old build's
// later removal frees nothing but its names. Taken only for a plain file
// that has no other name and has the mode the new entry wants; the new name
// is given to the file opened for these checks, whose content must then
// hash to the entry's digest. On any other answer the new name is removed
// again and false is answered, and the caller copies instead. Folders on
// either side are never passed through a link, and missing folders below
// `staging` are made. A link is only safe while nothing writes the old
// build's files: the caller makes sure the game does not run until the new
// build has replaced the old one.
Result<bool> link_verified(const FileEntry& entry, int old_version, const std::filesystem::path& from,
                           int staging);

// Creates the work folder of a download run (and its missing parents). Its
// last component is never a link: files written there must stay there.
Status make_work_dir(const std::filesystem::path& work);
// The same, answering the folder open.
Result<UniqueFd> open_work_dir(const std::filesystem::path& work);

}  // namespace korvane
