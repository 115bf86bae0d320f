#include "quillmere_base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quillmere_base::files {
namespace {
std::string os_error(int error) { return std::system_category().message(error); }
}  // namespace

std::optional<std::string> replace_private(const std::filesystem::path& path, std::string_view contents) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return ec.message();

  // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) about "." + name.
  std::string name = ".";
  name += path.filename().string();
  name += ".XXXXXX";
  std::string temp = (path.parent_path() / name).string();
  const int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0) return os_error(errno);
  auto fail = [&](int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return os_error(error);
  };
  for (std::size_t done = 0; done < contents.size();) {
    const auto n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return os_error(error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return os_error(error);
  }
  return std::nullopt;
}

}  // namespace quillmere_base::files
