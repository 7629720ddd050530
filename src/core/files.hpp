// What output files ask of the file system beyond writing records: a new
// hidden file beside a name, and the stop of a file that cannot be made.
#ifndef KORVANDEL_CORE_FILES_HPP
#define KORVANDEL_CORE_FILES_HPP

#include <string>
#include <string_view>

#include "core/text_records.hpp"

namespace korvandel::core {

// The stop of a file that cannot be made: the message " [Write] ERROR!
// Cannot <what> file <name>[, record <record>]: <the system's reason>", then
// a Stop at that file and record (record 0: none named).
[[noreturn]] void file_failure(Writer& msg, std::string_view name, std::string_view what, int error,
                               int record);

// Creates a new, empty hidden file beside `target`, in its folder (so that a
// rename or a link to `target` stays within one file system): ".NAME.PID",
// or ".NAME.PID-k" when that exists, NAME shortened to keep the name within
// the usual 255 characters. Returns the open descriptor (write only) and sets
// `temp` to its name; -1 with errno set on a failure.
int create_hidden_beside(const std::string& target, std::string& temp);

}  // namespace korvandel::core

#endif
