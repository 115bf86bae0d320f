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
  // The rename lives in the folder: until the folder is synced, a power cut
  // may bring back the old file.
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return os_error(errno);
  const int synced = ::fsync(dir) == 0 ? 0 : errno;
  ::close(dir);
  // EINVAL: a file system that cannot sync folders (the file is in place all the same).
  if (synced != 0 && synced != EINVAL) return os_error(synced);
  return std::nullopt;
}

std::optional<std::string> make_private_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return "no folder";
  // Each missing folder on the way is made 0700 (mkdir takes the umask off
  // that, never adds to it).
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  }
  // O_NOFOLLOW|O_DIRECTORY: the folder itself, never what a link points at.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? std::string("is a symbolic link") : os_error(errno);
  struct stat st {};
  std::optional<std::string> failure;
  if (::fstat(fd, &st) != 0) {
    failure = os_error(errno);
  } else if (st.st_uid != ::getuid()) {
    failure = "belongs to another user";
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    failure = os_error(errno);
  }
  ::close(fd);
  return failure;
}

bool is_private_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace quillmere_base::files
