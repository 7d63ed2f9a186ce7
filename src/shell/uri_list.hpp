#pragma once
// Reading the file list of a drop: the text/uri-list a file manager hands over.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The local path a file: URI names: "file:///a%20b" and "file://localhost/a%20b" give "/a b"; the older
// single-slash form "file:/a" is accepted too. Remote hosts, other schemes, broken percent escapes, an
// escaped NUL and relative paths give nothing. A query or fragment is not part of the path.
std::optional<std::string> file_uri_to_path(std::string_view uri);

// The local paths of a text/uri-list, in order: one URI a line, lines ending in CRLF (a bare LF is
// accepted), "#" lines are comments, blank lines and blanks around a URI are ignored, URIs that do not
// name a local file are skipped.
std::vector<std::string> parse_uri_list(std::string_view text);

}  // namespace shell
