#include "core/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/stop.hpp"

namespace korvandel::core {

void file_failure(Writer& msg, std::string_view name_field, std::string_view what, int error,
                  int record) {
  const std::string name(rtrim(name_field));
  const std::string reason = std::strerror(error);
  if (record > 0) {
    msg.free(" [Write] ERROR! Cannot ", what, " file ", name, ", record", record, ": ", reason);
  } else {
    msg.free(" [Write] ERROR! Cannot ", what, " file ", name, ": ", reason);
  }
  throw Stop("cannot " + std::string(what) + " " + name).at(name, record);
}

int create_hidden_beside(const std::string& target, std::string& temp) {
  const std::filesystem::path path(target);
  const std::string base = "." + path.filename().string().substr(0, 200) + "." +
                           std::to_string(::getpid());
  for (int k = 0; k < 100; ++k) {
    const std::string name = k == 0 ? base : base + "-" + std::to_string(k);
    temp = (path.parent_path() / name).string();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;  // errno is EEXIST
}

}  // namespace korvandel::core
