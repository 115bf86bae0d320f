/*
 * Implements the login item as an XDG autostart entry file. status reads the entry's [Desktop
 * Entry] group through read_entry, register_item writes a fresh entry whose Exec line comes from
 * desktop_exec_value, and unregister_item deletes the file. With no entry path, status is
 * NotFound, registering fails, and unregistering succeeds with nothing to do.
 */
#include "login_item.hpp"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTextStream>

#include "quillmere_base/paths.hpp"

namespace quillmere_shell {
namespace {

// The keys of the [Desktop Entry] group that decide whether a session runs it.
struct EntryKeys {
  bool hidden = false;
  bool disabled = false;
};

// Only keys inside the [Desktop Entry] group count, and a later key of the same name overrides an
// earlier one. The comparisons are exact and case-sensitive, so "Hidden=True" leaves the entry
// counted as shown.
std::optional<EntryKeys> read_entry(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return std::nullopt;
  EntryKeys keys;
  bool in_entry = false;
  QTextStream in(&file);
  while (!in.atEnd()) {
    const QString line = in.readLine().trimmed();
    if (line.startsWith('[')) {
      // Any other group header ends the entry's group, so its keys are ignored until [Desktop
      // Entry] appears again.
      in_entry = line == QLatin1String("[Desktop Entry]");
      continue;
    }
    if (!in_entry) continue;
    const qsizetype eq = line.indexOf('=');
    if (eq < 0) continue;
    const QString key = line.left(eq).trimmed();
    const QString value = line.mid(eq + 1).trimmed();
    if (key == QLatin1String("Hidden")) keys.hidden = value == QLatin1String("true");
    if (key == QLatin1String("X-GNOME-Autostart-enabled")) keys.disabled = value == QLatin1String("false");
  }
  return keys;
}

class AutostartItem final : public LoginItem {
 public:
  AutostartItem(std::optional<std::filesystem::path> entry, std::filesystem::path executable)
      : entry_(std::move(entry)), executable_(std::move(executable)) {}

  LoginItemStatus status() override {
    if (!entry_) return LoginItemStatus::NotFound;
    const QString path = QString::fromStdString(entry_->string());
    // A missing file means not registered, while a file that exists but cannot be opened reads as
    // Unknown.
    if (!QFile::exists(path)) return LoginItemStatus::NotRegistered;
    const auto keys = read_entry(path);
    if (!keys) return LoginItemStatus::Unknown;
    // An entry that is hidden or has autostart switched off exists but does not run, so it reports
    // NotRegistered, and register_item rewrites it whole.
    return keys->hidden || keys->disabled ? LoginItemStatus::NotRegistered : LoginItemStatus::Enabled;
  }

  std::expected<void, QString> register_item() override {
    if (!entry_) return std::unexpected(QStringLiteral("no autostart folder (HOME is not set)"));
    const QString path = QString::fromStdString(entry_->string());
    const QString dir = QString::fromStdString(entry_->parent_path().string());
    if (!QDir().mkpath(dir)) return std::unexpected(QStringLiteral("cannot create %1").arg(dir));
    // Written to a temporary file and renamed, so a session never reads half an entry.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
      return std::unexpected(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    }
    const QString text = QStringLiteral(
                             "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Quillmere Host\n"
                             "Exec=%1\n"
                             "Terminal=false\n"
                             "X-GNOME-Autostart-enabled=true\n")
                             .arg(desktop_exec_value(QString::fromStdString(executable_.string())));
    file.write(text.toUtf8());
    // The old entry is replaced only if the commit succeeds; a failed write keeps the earlier
    // file.
    if (!file.commit()) return std::unexpected(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    return {};
  }

  std::expected<void, QString> unregister_item() override {
    if (!entry_) return {};
    QFile file(QString::fromStdString(entry_->string()));
    // A file that is already gone counts as removed.
    if (file.exists() && !file.remove()) {
      return std::unexpected(QStringLiteral("cannot remove %1: %2").arg(file.fileName(), file.errorString()));
    }
    return {};
  }

 private:
  std::optional<std::filesystem::path> entry_;
  std::filesystem::path executable_;
};

}  // namespace

QString status_word(LoginItemStatus status) {
  switch (status) {
    case LoginItemStatus::NotRegistered: return QStringLiteral("notRegistered");
    case LoginItemStatus::Enabled: return QStringLiteral("enabled");
    case LoginItemStatus::RequiresApproval: return QStringLiteral("requiresApproval");
    case LoginItemStatus::NotFound: return QStringLiteral("notFound");
    // Unknown falls through to the shared return below, together with any value outside the enum.
    case LoginItemStatus::Unknown: break;
  }
  return QStringLiteral("unknown");
}

std::unique_ptr<LoginItem> make_autostart_item(std::optional<std::filesystem::path> entry,
                                               std::filesystem::path executable) {
  return std::make_unique<AutostartItem>(std::move(entry), std::move(executable));
}

std::optional<std::filesystem::path> default_autostart_entry() {
  // The config folder is $XDG_CONFIG_HOME/quillmere; autostart sits beside it.
  const auto config = quillmere_base::paths::config_dir();
  if (!config) return std::nullopt;
  // For example, a config folder ~/.config/quillmere gives
  // ~/.config/autostart/quillmere-host.desktop.
  return config->parent_path() / "autostart" / "quillmere-host.desktop";
}

QString desktop_exec_value(const QString& executable) {
  // Inside double quotes the Exec grammar escapes " ` $ \ with a backslash; the
  // value as a whole is a desktop-entry string, whose own escape doubles every
  // backslash again. A field code starts with %, so a literal % is written %%.
  QString exec;
  for (const QChar c : executable) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') exec += '\\';
    exec += c;
  }
  // The doubling must come after the loop so that it also covers the loop's own backslashes. For
  // example, /opt/a"b%c becomes /opt/a\"b%c, then /opt/a\\"b%c, then /opt/a\\"b%%c, and is
  // returned in double quotes; a backslash in the path ends up as four.
  exec.replace('\\', QStringLiteral("\\\\"));
  exec.replace('%', QStringLiteral("%%"));
  return '"' + exec + '"';
}

}  // namespace quillmere_shell
