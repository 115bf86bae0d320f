/*
 * Stores small JSON records by writing a temporary file, flushing it to disk and renaming it over
 * the target. Reads tell a missing file apart from unparsable content, and removal ignores errors.
 */
#include "state_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "quillmere_base/log.hpp"

namespace quillmere_capture::detail {
namespace {
const quillmere_base::log::Logger log{"quillmere_capture::audio_volume"};
}

bool write_state_file(const std::filesystem::path& file, const nlohmann::json& record) {
  std::error_code ec;
  // A failure here is ignored: open then fails, so the write reports false.
  std::filesystem::create_directories(file.parent_path(), ec);
  const auto temp = file.string() + ".tmp";
  const std::string text = record.dump();
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  ok = ok && ::rename(temp.c_str(), file.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    log.warn("cannot record audio state in {}", file.string());
  }
  return ok;
}

std::optional<nlohmann::json> read_state_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  auto json = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  // Unparsable content gives a JSON null rather than none, which callers can tell apart from a
  // missing file.
  if (json.is_discarded()) return nlohmann::json(nullptr);
  return json;
}

void remove_state_file(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

}  // namespace quillmere_capture::detail
