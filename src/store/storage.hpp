#pragma once
// File-storage helpers shared by every module that puts bytes on disk: the atomic writer, the start-up
// sweep of leftover ".tmp" files, folder listings and the folder-size fold of the disk-usage reports.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace storage {

using Bytes = std::vector<std::uint8_t>;
using Piece = std::span<const std::uint8_t>;

// Views text as bytes, for passing a string as a piece.
inline Piece as_piece(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Replaces `target` with the pieces, in order. The pieces go to a sibling named after the whole target name
// with ".tmp" appended (history.json -> history.json.tmp), created fresh (O_EXCL, O_NOFOLLOW, mode 0600),
// flushed to the disk and renamed over the target. Writers of one target inside this process take turns.
// Errors: "write {target}: {error}" while the temporary file is made, written or flushed; "replace {target}:
// {error}" when the rename fails. On failure the target is left as it was and the temporary file is removed
// (a crash leaves it for the next start's sweep).
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target, std::span<const Piece> pieces);
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::initializer_list<Piece> pieces);
inline std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target, Piece bytes) {
  return write_file_atomic(target, std::span<const Piece>(&bytes, 1));
}
inline std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                          std::string_view text) {
  return write_file_atomic(target, as_piece(text));
}

// The temporary name the atomic writer uses for `target`.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Start-up sweep: deletes every regular file whose extension is exactly "tmp" directly inside the data
// folder and its "transcripts", "audio" and "uploaded_audio" folders. Folders that cannot be listed and
// files that cannot be deleted are passed over; sub-folders are not entered.
void remove_leftover_tmp_files(const std::filesystem::path& data_dir);

enum class EntryKind { regular, directory, symlink, other };

// One entry of a folder listing, as the listing itself reports it (links are not followed).
struct DirEntry {
  std::filesystem::path path;
  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;  // the entry's own size (a link's size is that of the link)

  std::string name() const { return path.filename().string(); }
};

// One item of a listing: the entry, or the error of reading it.
using DirItem = std::expected<DirEntry, std::string>;

// Lists a folder (not recursively, "." and ".." left out). Items that could not be read are kept as errors.
// Fails when the folder itself cannot be listed.
std::expected<std::vector<DirItem>, std::string> list_dir(const std::filesystem::path& folder);

// Lists a folder, passing over the entries it cannot read. Fails when the folder cannot be listed.
std::expected<std::vector<DirEntry>, std::string> read_dir_entries(const std::filesystem::path& folder);

// The fold step of a folder-size sum: adds the entry's size unless it is a folder or a link; an item that
// could not be read adds nothing. Saturates instead of wrapping.
std::uint64_t sum_dir_file_sizes(std::uint64_t total, const DirItem& item);

// The fold over a whole listing, starting from 0; 0 when the folder cannot be listed. Not recursive.
std::uint64_t dir_file_sizes(const std::filesystem::path& folder);

// Path as UTF-8 text for records and replies: byte sequences that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Whether `path` lies inside `folder`, comparing whole components (no text-prefix matches). Both are taken
// as given (no resolving); "inside" excludes the folder itself.
bool path_is_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace storage
