#pragma once
// Warnings of the image library (a file with an odd EXIF block, say) are of no use on the
// user's terminal: they go to the program's log file, "logs/lumitra.log" in the data directory,
// which Safe Cleanup ages out like any other ".log" file.

#include <filesystem>

namespace lumitra {

// From now on the image library's messages are appended to `log_file` (its folder is made
// when the first message arrives; a message that cannot be written is dropped). Any thread.
void route_library_messages(const std::filesystem::path& log_file);

// "logs/lumitra.log" inside `data_dir`.
std::filesystem::path program_log_path(const std::filesystem::path& data_dir);

}  // namespace lumitra
