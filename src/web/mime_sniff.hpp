// Content sniffing by the WHATWG MIME Sniffing standard: the rules for
// identifying a resource of unknown MIME type, with scriptable types sniffed.
#pragma once

#include <string_view>

namespace veltrin::web {

// The MIME type essence that the standard's "identify an unknown MIME type"
// algorithm gives for the resource header: an HTML, XML or PDF signature,
// PostScript, a Unicode byte order mark (text/plain), the image, audio/video
// (including the MP4 and WebM algorithms) and archive patterns, then
// "text/plain" when no binary data byte occurs and "application/octet-stream"
// otherwise. Only the first 1,445 bytes are looked at. The MP3 frame
// algorithm for files without an ID3 tag is not implemented: such files sniff
// as "application/octet-stream", which is binary all the same.
std::string_view SniffMimeType(std::string_view header);

}  // namespace veltrin::web
