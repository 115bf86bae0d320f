#pragma once
// The executable's own settings: an INI file in the XDG config folder
// ($XDG_CONFIG_HOME/quillmere/host.conf). With HOME unset there is no folder:
// values then live in memory only and nothing is read or written.
//
// Threads: main thread only.
#include <QSettings>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <memory>

namespace quillmere_shell {

// Keys, fixed: earlier releases wrote them under these names.
inline const QString kLoginItemAutoRegisteredKey = QStringLiteral("quillmere_login_item_auto_registered_v1");
inline const QString kPrivacyScreenEnabledKey = QStringLiteral("quillmere_privacy_screen_enabled_v1");
inline const QString kPrivacySavedBrightnessKey = QStringLiteral("quillmere_privacy_saved_brightness_v1");

class Settings {
 public:
  // The settings file of this user (see above).
  static std::unique_ptr<Settings> open_default();
  // A settings file at `path` (tests), or memory only when `path` is empty.
  explicit Settings(const QString& path);

  bool contains(const QString& key) const;
  QVariant value(const QString& key) const;
  void set_value(const QString& key, const QVariant& value);
  void remove(const QString& key);

  // A group of values (a dictionary) under `key`; empty when there is none.
  QVariantMap group(const QString& key) const;
  // Replaces the group; an empty map removes it.
  void set_group(const QString& key, const QVariantMap& values);

  // Writes pending changes to disk now.
  void sync();

 private:
  std::unique_ptr<QSettings> file_;
  QVariantMap memory_;
};

}  // namespace quillmere_shell
