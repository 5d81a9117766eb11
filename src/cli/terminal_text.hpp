#pragma once
// Text that came from outside (the service's answers, file names, names inside manifests) is
// made harmless before it reaches the terminal: an escape sequence in a file name or an error
// detail must not retitle, clear or redraw the user's terminal, nor fake a line of output.

#include <string>
#include <string_view>

namespace lumitra::cli {

// `text` with every control character shown as a visible escape: C0 (line breaks and tabs
// included) and DEL as "\xNN", C1 (U+0080-U+009F) and the bidirectional marks and overrides
// (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) as "\uNNNN". Bytes that are not UTF-8
// become U+FFFD first. Everything else is kept as it is.
std::string terminal_text(std::string_view text);

}  // namespace lumitra::cli
